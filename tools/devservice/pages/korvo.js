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
