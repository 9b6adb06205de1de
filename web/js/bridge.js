// The shell's script interface: commands, the folder picker and events.
function shell() {
  return window.__HOLVIK__;
}
export function invoke(cmd, args = {}) {
  const bridge = shell();
  if (!bridge) return Promise.reject('the native bridge is missing');
  return bridge.core.invoke(cmd, args);
}
export function pickFolder(title) {
  return shell().dialog.open({ directory: true, multiple: false, title });
}
export function listen(event, handler) {
  return shell().event.listen(event, handler);
}
