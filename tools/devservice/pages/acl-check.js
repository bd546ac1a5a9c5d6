// Calls store commands that the client admits and one that it refuses, shows
// every answer and posts them to /acl-check/report (which the client's
// end-to-end test listens on; elsewhere the post goes nowhere).
async function runAclCheck() {
  if (!desk) { show('out', 'Abra esta página en el cliente de escritorio Korvo.'); return; }
  const steps = [];
  async function step(cmd, args) {
    try {
      const value = await desk.invoke(cmd, args);
      steps.push({ cmd: cmd, ok: true, value: value });
      return value;
    } catch (e) {
      steps.push({ cmd: cmd, ok: false, value: String(e) });
      return undefined;
    }
  }
  const rid = await step('plugin:store|load', { path: 'acl-check.json' });
  await step('plugin:store|set', { rid: rid, key: 'greeting', value: 'hola' });
  await step('plugin:store|save', { rid: rid });
  await step('plugin:store|clear', { rid: rid });
  await step('plugin:store|get', { rid: rid, key: 'greeting' });
  show('out', steps.map(s => (s.ok ? '✓ ' : '✗ ') + s.cmd + ' → ' + JSON.stringify(s.value)).join('\n'));
  try {
    await fetch('/acl-check/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                       body: JSON.stringify(steps) });
  } catch (e) { /* nobody listening */ }
}
runAclCheck();
