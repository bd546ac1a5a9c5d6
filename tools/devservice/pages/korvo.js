// Helpers of the devservice pages. Every native call goes through
// window.korvoDesktop, the client's page API.
const desk = window.korvoDesktop;
const $ = (id) => document.getElementById(id);
function show(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}
// A command of the client; its raw answer goes to the console, for
// developers, not onto the page. An answer that says the service no longer
// takes the session leads to the login page.
async function call(cmd, args) {
  if (!desk) throw new Error('Abra esta página en el cliente de escritorio Korvo.');
  try {
    const v = await desk.invoke(cmd, args);
    console.log(cmd, '→', v);
    if (v && typeof v === 'object' && sessionRefused(v.error)) await sessionEnded();
    return v;
  } catch (e) {
    console.log(cmd, '✗', String(e));
    if (sessionRefused(e)) await sessionEnded();
    throw e;
  }
}
function sessionRefused(error) { return /\b401\b/.test(String(error || '')); }
async function sessionEnded() {
  try { await desk.invoke('logout', {}); } catch (e) {}
  location.href = '/login?caducada=1';
  // Nothing more of this page runs meanwhile.
  await new Promise(() => {});
}
// Whether this page is in a module window of its own (the tray's and
// --module's), not in the main window.
function inModuleWindow() {
  return location.pathname !== '/tablero' && new URLSearchParams(location.search).get('standalone') === 'true';
}
// "⟳ Sincronizar ahora" in the tray asks the pages to synchronise: the main
// window's page starts watching the added folders (changes from then on go
// up) and says so in a notification (the chosen folder goes up by itself
// every few seconds).
if (desk && !inModuleWindow()) {
  desk.listen('sync-trigger', async () => {
    let text;
    try {
      const folders = await desk.invoke('get_sync_folders', {});
      const token = await desk.invoke('get_token', {});
      if (folders.length > 0 && typeof token === 'string' && token !== '') {
        await desk.invoke('start_sync', { token });
        text = (folders.length === 1 ? 'Vigilando «' + folders[0].local_path + '»'
                                     : 'Vigilando ' + folders.length + ' carpetas') +
               ': los archivos que cambien desde ahora suben solos; los que ya estaban no se envían.';
      } else {
        const folder = await readSyncFolder();
        text = usableFolder(folder) ? 'La carpeta «' + folder + '» se sube sola cada pocos segundos.'
                                    : 'No hay ninguna carpeta que sincronizar: elija una en «Cambiar carpeta de sync».';
      }
    } catch (e) {
      text = 'No se pudo sincronizar: ' + e;
    }
    try { await desk.invoke('send_bubble', { title: 'Korvo', body: text }); } catch (e) {}
    document.body.dataset.syncTrigger = text;
  });
}
// The service's own wording for what the client reports of a failed login.
function serviceMessage(error) {
  const text = String(error || '');
  if (text.startsWith('Status: 401')) return 'Credenciales incorrectas';
  if (text.startsWith('Status: 400')) return 'Petición no válida';
  if (text.startsWith('Status: ')) return 'El servicio no pudo atender la petición (' + text.slice(8) + ')';
  if (text.startsWith('Error de red')) return 'No se puede conectar con el servicio de Korvo';
  return text || 'Error desconocido';
}
// What the client says of a failed file command, in the page's words.
function fileError(error) {
  const text = String(error || '');
  let m;
  if ((m = /^forbidden path: (.*) \(its folder does not exist\)$/.exec(text))) return 'la carpeta de «' + m[1] + '» no existe.';
  if ((m = /^forbidden path: (.*)$/.exec(text)))
    return 'el cliente no deja a las páginas usar «' + m[1] + '» (solo la carpeta personal, el escritorio, las descargas y los documentos).';
  if (/\(os error 2\)$/.test(text)) return 'la carpeta no existe.';
  if (/\(os error 13\)$/.test(text)) return 'no hay permiso para escribir allí.';
  if (/\(os error 21\)$/.test(text)) return 'esa ruta es una carpeta.';
  if (/\(os error 28\)$/.test(text)) return 'no queda espacio en el disco.';
  if (text === 'the path names no regular file') return 'esa ruta no es un archivo normal.';
  if (text.startsWith('Error 404')) return 'el servicio ya no tiene ese archivo.';
  if (text.startsWith('Error ')) return 'el servicio no lo entregó (' + text.slice(6) + ').';
  if (text.startsWith('Error de red')) return 'No se puede conectar con el servicio de Korvo.';
  return text ? 'el cliente respondió «' + text + '».' : 'error desconocido.';
}
function sizeText(bytes) {
  if (bytes == null || bytes === '') return '';
  const n = Number(bytes);
  if (!Number.isFinite(n)) return String(bytes);
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toLocaleString('es', { maximumFractionDigits: 1 }) + ' KB';
  return (n / (1024 * 1024)).toLocaleString('es', { maximumFractionDigits: 1 }) + ' MB';
}
function typeText(type) {
  return { folder: 'Carpeta', file: 'Archivo' }[type] || (type || '');
}
// Spanish local date and time of a time stamp (RFC 3339, or a Date).
function timeText(stamp) {
  const d = stamp instanceof Date ? stamp : new Date(stamp);
  return Number.isNaN(d.getTime()) ? String(stamp) : d.toLocaleString('es');
}
// The folder the client synchronises after login, kept as "sync_folder" in
// its sync store: a path, "skipped", or nothing yet.
async function syncStore() { return desk.invoke('plugin:store|load', { path: 'korvo-sync.json' }); }
async function readSyncFolder() {
  const [value, found] = await desk.invoke('plugin:store|get', { rid: await syncStore(), key: 'sync_folder' });
  return found && typeof value === 'string' ? value : null;
}
async function keepSyncFolder(value) {
  const rid = await syncStore();
  await desk.invoke('plugin:store|set', { rid, key: 'sync_folder', value });
  await desk.invoke('plugin:store|save', { rid });
}
// Whether the client has a folder to synchronise (not none, empty or "skipped").
function usableFolder(value) { return typeof value === 'string' && value !== '' && value !== 'skipped'; }
// What can be told of a local folder through the pages' file commands: true
// when it is a folder, false when it is something else, null when it cannot
// be checked from here (outside the folders pages may read, or missing).
async function isFolder(path) {
  try {
    return (await desk.invoke('plugin:fs|stat', { path })).isDirectory === true;
  } catch (e) {
    return null;
  }
}
