// The one place through which a module asks for the page state to be read
// again or for the environment list to be redrawn.
//
// The refresher (refresh.js) sits above every renderer and action, since it
// redraws them all; they in turn must ask it for a re-read after a command.
// They ask here instead of importing it, and the refresher registers its
// functions here once at start-up, so no module imports one above it.

const handlers = {
  refreshEnvironments: null,
  refreshSessions: null,
  refreshDetected: null,
  refreshAll: null,
  redrawEnvironments: null,
};

// Called once by the refresher with a function for every name above.
export function registerRefresher(table) {
  for (const name of Object.keys(handlers)) {
    if (typeof table?.[name] !== 'function') throw new TypeError(`the refresher gives no ${name}`);
    handlers[name] = table[name];
  }
}

function handler(name) {
  const fn = handlers[name];
  // A request before start-up registered the refresher is a wiring fault,
  // never a silent no-op.
  if (!fn) throw new Error(`${name} asked for before the refresher was registered`);
  return fn;
}

// Each answers what the refresher's function answers (a promise for the
// re-reads, nothing for the redraw).
export function refreshEnvironments() {
  return handler('refreshEnvironments')();
}
export function refreshSessions() {
  return handler('refreshSessions')();
}
export function refreshDetected() {
  return handler('refreshDetected')();
}
export function refreshAll() {
  return handler('refreshAll')();
}
export function redrawEnvironments() {
  return handler('redrawEnvironments')();
}
