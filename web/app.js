const build = document.getElementById('build');
window.__HOLVIK__.core.invoke('build_info', {})
  .then((text) => { build.textContent = text; })
  .catch((e) => { build.textContent = String(e); });
