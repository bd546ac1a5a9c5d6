// Drives an e2e test from inside a page: reports what happens to the test's
// service and runs the script the test set for this page.
(async function () {
  const report = (name, value) => fetch('/e2e/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: name, value: value === undefined ? null : value })
  });
  document.addEventListener('visibilitychange', () => report('visibility:' + location.pathname, document.visibilityState));
  await report('loaded:' + location.pathname, document.visibilityState);
  const src = await (await fetch('/e2e/script?path=' + encodeURIComponent(location.pathname))).text();
  if (!src) return;
  try {
    await (new Function('desk', 'report', 'return (async () => {' + src + '})()'))(window.korvoDesktop, report);
  } catch (e) {
    await report('error:' + location.pathname, String(e));
  }
})();
