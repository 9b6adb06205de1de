// The header's status line: how many environments are secured, how many
// sessions run, and the bytes the running sessions' proxies reported.

import { $, formatBytes, state } from './state.js';
import { countersOf } from './traffic.js';

export function renderHero() {
  const hero = $('hero-status');
  const count = $('shield-count');
  const bytes = $('shield-bytes');
  if (!hero || !count || !bytes) return;
  const secured = state.environments.filter((e) => e.state === 'secured').length;
  if (secured === 0) {
    hero.classList.remove('live');
    count.textContent = 'No environments secured';
  } else {
    hero.classList.add('live');
    const n = state.sessions.length;
    const sessions = n === 0 ? 'armed, no sessions' : `${n} ${n === 1 ? 'session' : 'sessions'}`;
    count.textContent = `${secured} secured · ${sessions}`;
  }
  // Every request's bytes, whether its row is still kept or not.
  bytes.textContent = `${formatBytes(countersOf().bytes)} observed`;
}
