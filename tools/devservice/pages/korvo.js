// Helpers of the devservice pages. Every native call goes through
// window.korvoDesktop, the client's page API.
const desk = window.korvoDesktop;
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
