// The shell's script interface: commands, the folder picker and events.
function shell() {
  return window.__HOLVIK__;
}
export function invoke(cmd, args = {}) {
  const bridge = shell();
  if (!bridge) return Promise.reject('the native bridge is missing');
  return bridge.core.invoke(cmd, args);
}
// Opens in startFolder when given (and a folder), else in the home folder.
export function pickFolder(title, startFolder) {
  const options = { directory: true, multiple: false, title };
  if (typeof startFolder === 'string' && startFolder !== '') options.defaultPath = startFolder;
  return shell().dialog.open(options);
}
export function listen(event, handler) {
  return shell().event.listen(event, handler);
}
