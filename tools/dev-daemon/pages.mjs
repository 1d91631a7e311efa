// HTML pages of the development daemon: the dashboard shown in the program's main
// window, the self-test page that exercises window.corvaneDesktop, and the link page
// used by navigation tests. Pages carry no token: everything they need is rendered in.

// Members of window.corvaneDesktop in the order the self-test runs them. The ones that
// change the machine or the program (autostart entry, window, restart) only run on request.
export const SAFE_MEMBERS = ['startWithWindows.get', 'updates.status', 'updates.check'];
export const GUARDED_MEMBERS = [
  'startWithWindows.set',
  'window.minimize',
  'window.toggleMaximize',
  'updates.restart',
  'window.close',
];

const STYLE = `
  :root { color-scheme: dark; }
  body { margin: 0; background: #000; color: #ddd; font: 15px/1.4 "DejaVu Sans", sans-serif; }
  header { display: flex; align-items: stretch; height: 36px; background: #151515; }
  [data-corvane-drag-region] { flex: 1; display: flex; align-items: center; padding: 0 12px;
    user-select: none; cursor: default; }
  button { font: inherit; }
  header button { width: 46px; border: 0; background: transparent; color: #ddd; }
  header button:hover { background: #333; }
  main { padding: 16px 24px; }
  .tone { display: inline-block; width: 10px; height: 10px; border-radius: 50%; margin-right: 6px; }
  .online { background: #3c3; } .attention { background: #eb3; } .offline { background: #888; }
  pre, output { display: block; background: #111; padding: 8px; white-space: pre-wrap; overflow-wrap: anywhere;
    font: 13px/1.4 "DejaVu Sans Mono", monospace; }
  #bridge button { margin: 2px 4px 2px 0; }
  a.big { display: block; margin: 8px 0; padding: 14px; background: #1d2b3a; color: #9cf; font-size: 18px; }
`;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// JSON that is safe inside a <script> element.
function scriptJson(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c');
}

function page(title, body) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>${STYLE}</style></head>
<body>
${body}
</body></html>
`;
}

// The state may be anything a test posted, so every member is looked at defensively.
function describeState(state) {
  const desktop = state && typeof state === 'object' ? state.desktop : undefined;
  if (!desktop || typeof desktop !== 'object') {
    return '<p>No desktop part in the current state.</p>';
  }
  const tray = desktop.tray && typeof desktop.tray === 'object' ? desktop.tray : {};
  const tone = ['online', 'attention', 'offline'].includes(tray.tone) ? tray.tone : 'offline';
  const items = Array.isArray(tray.items) ? tray.items : [];
  const rows = items.map((item) => {
    if (!item || typeof item !== 'object') return '<li>?</li>';
    if (item.type === 'separator') return '<li>―</li>';
    const mark = item.type === 'checkbox' ? (item.checked ? '☑ ' : '☐ ') : '';
    const dot = typeof item.icon === 'string' ? `<span class="tone ${escapeHtml(item.icon)}"></span>` : '';
    return `<li>${dot}${mark}${escapeHtml(item.label ?? '')}${item.action ? ` <small>(${escapeHtml(item.action)})</small>` : ''}</li>`;
  });
  const layout = desktop.window && typeof desktop.window === 'object' ? desktop.window.layout : undefined;
  return `<p><span class="tone ${tone}"></span>${escapeHtml(tray.tooltip ?? '')}</p>
<p>Layout: <b id="layout">${escapeHtml(layout ?? 'none')}</b> · sessions running: ${escapeHtml(desktop.sessionsRunning ?? 0)}</p>
<ul>${rows.join('')}</ul>`;
}

export function dashboardPage(state) {
  const layout = state?.desktop?.window?.layout;
  const pairing = layout === 'pairing'
    ? '<h2>Pair a new editor</h2><p>Enter this code in the editor: <b>482 913</b></p>'
    : '';
  return page('Corvane Tessel', `<header>
  <div data-corvane-drag-region>Corvane Tessel</div>
  <button data-member="window.minimize" title="Minimize">–</button>
  <button data-member="window.toggleMaximize" title="Maximize">□</button>
  <button data-member="window.close" title="Close">✕</button>
</header>
<main>
${pairing}
<h2>Tessel host</h2>
${describeState(state)}
<p><a href="" style="color:#9cf">Reload</a> to see the latest state.</p>
<section id="bridge" hidden>
  <h3>Desktop bridge</h3>
  <div>
    <button data-member="startWithWindows.get">startWithWindows.get</button>
    <button data-member="startWithWindows.set" data-arg="true">startWithWindows.set(true)</button>
    <button data-member="startWithWindows.set" data-arg="false">startWithWindows.set(false)</button>
  </div>
  <div>
    <button data-member="window.minimize">window.minimize</button>
    <button data-member="window.toggleMaximize">window.toggleMaximize</button>
    <button data-member="window.close">window.close</button>
  </div>
  <div>
    <button data-member="updates.status">updates.status</button>
    <button data-member="updates.check">updates.check</button>
    <button data-member="updates.restart">updates.restart</button>
  </div>
  <output id="result"></output>
</section>
<p id="no-bridge" hidden>Not inside Corvane Tessel: window.corvaneDesktop is missing.</p>
<h3>State</h3>
<pre id="state">${escapeHtml(JSON.stringify(state, null, 2))}</pre>
</main>
<script>
(() => {
  // Tests steer the window to another page of this origin through the state's "openPage".
  const openPage = ${scriptJson(state?.openPage ?? null)};
  if (typeof openPage === 'string' && openPage.startsWith('/') && !openPage.startsWith('//')) {
    location.replace(openPage);
    return;
  }
  // Benchmarks time a page's load through the state's "reportLoad": the load event posts a result.
  if (${scriptJson(state?.reportLoad === true)}) {
    window.addEventListener('load', () => {
      fetch('/test/page-results', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ member: 'load', ok: true, page: location.href }),
      }).catch(() => {});
    });
  }
  const desktop = window.corvaneDesktop;
  document.getElementById(desktop ? 'bridge' : 'no-bridge').hidden = false;
  const out = document.getElementById('result');
  for (const button of document.querySelectorAll('button[data-member]')) {
    button.addEventListener('click', async () => {
      const name = button.dataset.member;
      if (!desktop) { out.textContent = name + ': window.corvaneDesktop is missing'; return; }
      const [group, member] = name.split('.');
      const args = button.dataset.arg === undefined ? [] : [button.dataset.arg === 'true'];
      try {
        out.textContent = name + ' → ' + JSON.stringify(await desktop[group][member](...args));
      } catch (e) {
        out.textContent = name + ' failed: ' + (typeof e === 'string' ? e : (e && e.message) || String(e));
      }
    });
  }
})();
</script>`);
}

// members: the members to run, in order; enabled: the argument of startWithWindows.set. Calls
// named by ?invoke= go through the entry point first.
export function selftestPage(members, enabled) {
  return page('Corvane Tessel self-test', `<main>
<h2>Self-test of window.corvaneDesktop</h2>
<pre id="log"></pre>
</main>
<script>
(async () => {
  const members = ${scriptJson(members)};
  const enabled = ${scriptJson(enabled)};
  const log = document.getElementById('log');
  const post = (result) => {
    result.page = location.href;
    log.textContent += JSON.stringify(result) + '\\n';
    return fetch('/test/page-results', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(result),
    }).catch(() => {});
  };
  // ?invoke= a comma list of command names called through the entry point itself, with no arguments.
  const invokeParam = /[?&]invoke=([^&#]*)/.exec(location.search || '');
  const direct = invokeParam ? decodeURIComponent(invokeParam[1]).split(',').filter((c) => c !== '') : [];
  const call = async (member, run) => {
    let timer;
    const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject('timed out'), 10000); });
    try {
      const value = await Promise.race([run(), timeout]);
      await post({ member, ok: true, value: value === undefined ? null : value });
    } catch (e) {
      await post({ member, ok: false, error: typeof e === 'string' ? e : (e && e.message) || String(e) });
    } finally {
      clearTimeout(timer);
    }
  };
  for (const command of direct) {
    await call('invoke:' + command, () => window.__CORVANE_INTERNALS__.invoke(command));
  }
  const desktop = window.corvaneDesktop;
  if (!desktop) {
    await post({ member: 'corvaneDesktop', ok: false, error: 'window.corvaneDesktop is not defined' });
  } else {
    for (const name of members) {
      const [group, member] = name.split('.');
      const args = name === 'startWithWindows.set' ? [enabled] : [];
      await call(name, () => desktop[group][member](...args));
    }
  }
  await post({ member: 'done', ok: true, value: null });
})();
</script>`);
}

// Links for the navigation rules of the main window. follow: id of a link to click on load.
export function linkPage(ownOrigin, otherOrigin, follow) {
  return page('Corvane Tessel links', `<main>
<h2>Links</h2>
<a class="big" id="same-origin" href="${escapeHtml(ownOrigin)}/dashboard">Same origin: ${escapeHtml(ownOrigin)}/dashboard</a>
<a class="big" id="other-port" href="${escapeHtml(otherOrigin)}/dashboard">Other port: ${escapeHtml(otherOrigin)}/dashboard</a>
<a class="big" id="outside" href="https://example.com/">Outside site: https://example.com/</a>
<a class="big" id="new-window" href="${escapeHtml(ownOrigin)}/dashboard" target="_blank">Same origin in a new window</a>
</main>
<script>
(() => {
  const follow = ${scriptJson(follow)};
  if (follow) window.addEventListener('load', () => document.getElementById(follow).click());
})();
</script>`);
}
