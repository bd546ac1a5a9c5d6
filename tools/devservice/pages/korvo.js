// Helpers of the devservice pages. Every native call goes through
// window.korvoDesktop, the client's page API.
const desk = window.korvoDesktop;
const $ = (id) => document.getElementById(id);
function show(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}
async function call(cmd, args) {
  if (!desk) { show('out', 'Abra esta página en el cliente de escritorio Korvo.'); throw new Error('no desktop client'); }
  try {
    const v = await desk.invoke(cmd, args);
    show('out', cmd + ' → ' + JSON.stringify(v, null, 2));
    return v;
  } catch (e) {
    show('out', cmd + ' ✗ ' + e);
    throw e;
  }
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
