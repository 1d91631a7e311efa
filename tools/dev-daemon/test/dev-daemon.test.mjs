import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import vm from 'node:vm';
import { freshHome, openStream, run, startDaemon, stop, waitFor } from './helpers.mjs';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('files and authorization', () => {
  let d;
  after(() => d && stop(d));

  test('writes token and daemon.json, answers health without a token', async () => {
    d = await startDaemon({ launchedBy: 'cli' });
    assert.match(d.token, /^[0-9a-f]{64}$/);
    assert.equal(fs.statSync(path.join(d.home, 'token')).mode & 0o777, 0o600);
    assert.match(d.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const raw = fs.readFileSync(path.join(d.home, 'daemon.json'), 'utf8');
    assert.deepEqual(JSON.parse(raw), { pid: d.child.pid, url: d.url });
    const health = await fetch(`${d.url}/api/health`);
    assert.deepEqual(await health.json(), { pid: d.child.pid, launchedBy: 'cli' });
  });

  test('every other API and test path needs the bearer token', async () => {
    const paths = [
      ['GET', '/api/events'], ['PUT', '/api/desktop'], ['POST', '/api/desktop/action'], ['POST', '/api/shutdown'],
      ['POST', '/test/state'], ['POST', '/test/states'], ['POST', '/test/config'], ['POST', '/test/exit'], ['POST', '/test/close-streams'],
      ['GET', '/test/received'], ['GET', '/test/info'],
    ];
    for (const [method, p] of paths) {
      for (const authorization of [undefined, 'Bearer wrong', `bearer ${d.token}`, d.token]) {
        const res = await fetch(d.url + p, { method, headers: authorization ? { authorization } : {} });
        assert.equal(res.status, 401, `${method} ${p} with ${authorization}`);
        assert.deepEqual(await res.json(), { error: 'unauthorized' });
      }
    }
    const received = await (await d.api('GET', '/test/received')).json();
    assert.equal(received.shutdowns, 0);
    assert.equal(received.eventsConnections, 0);
  });

  test('bad requests get a status and an error text', async () => {
    const cases = [
      ['PUT', '/api/desktop', '{"startWithWindows":true,"appUpdate":null}', { 'content-type': 'text/plain' }, 415],
      ['PUT', '/api/desktop', '{"startWithWindows":true', {}, 400],
      ['PUT', '/api/desktop', '{"startWithWindows":"yes","appUpdate":null}', {}, 400],
      ['PUT', '/api/desktop', '{"startWithWindows":true}', {}, 400],
      ['PUT', '/api/desktop', '[true,null]', {}, 400],
      ['POST', '/api/desktop/action', '{"action":"Quit"}', {}, 400],
      ['POST', '/api/desktop/action', '{}', {}, 400],
      ['POST', '/test/config', '{"keepAlive":-1}', {}, 400],
      ['POST', '/test/config', '{"shutdown":"maybe"}', {}, 400],
      ['POST', '/test/config', '{"actionFailure":{"status":99}}', {}, 400],
      ['POST', '/test/config', '{"exitAtStart":1}', {}, 400],
      ['POST', '/test/exit', '{"code":256}', {}, 400],
      ['POST', '/test/states', '{"states":[]}', {}, 400],
      ['POST', '/test/states', '[{"launchedBy":"cli"}]', {}, 400],
      ['POST', '/test/states', '{"states":[{}],"more":1}', {}, 400],
      ['POST', '/test/states', '{"states":[{}],"intervalMs":-1}', {}, 400],
      ['GET', '/api/desktop', undefined, {}, 405],
      ['GET', '/api/nothing', undefined, {}, 404],
      ['GET', '//api/health', undefined, {}, 404],
    ];
    for (const [method, p, body, headers, status] of cases) {
      const res = await d.api(method, p, body, headers);
      assert.equal(res.status, status, `${method} ${p} ${body}`);
      assert.equal(typeof (await res.json()).error, 'string');
    }
    const received = await (await d.api('GET', '/test/received')).json();
    assert.deepEqual(received.reports, []);
    assert.deepEqual(received.actions, []);
  });
});

describe('event stream and demo state', () => {
  let d;
  after(() => d && stop(d));

  test('sends no desktop part until the program reports, then the demo state after each change', async () => {
    d = await startDaemon({ launchedBy: 'desktop' });
    const stream = await openStream(d.url, d.token);
    assert.equal(stream.res.headers['content-type'], 'text/event-stream');
    assert.equal(stream.res.headers['content-encoding'], undefined);
    const [unreported] = await stream.waitForEvents(1);
    assert.deepEqual(unreported, { launchedBy: 'desktop', desktop: null });
    // Actions before the report change the demo but still send no desktop part.
    assert.equal((await d.api('POST', '/api/desktop/action', { action: 'togglePause' })).status, 204);
    await delay(100);
    assert.equal(stream.events().length, 1);

    assert.equal((await d.api('PUT', '/api/desktop', { startWithWindows: false, appUpdate: null })).status, 204);
    const first = (await stream.waitForEvents(2))[1];
    assert.equal(first.launchedBy, 'desktop');
    assert.equal(first.desktop.tray.tooltip, 'Corvane Tessel · paused');
    assert.deepEqual(first.desktop.tray.items.map((i) => i.label ?? '-'), [
      'Open Tessel', 'Dashboard', '-', 'Pair a new editor', 'Pause hosting', 'Start with the desktop',
      'Host up to date', '-', 'Quit',
    ]);
    assert.equal(first.desktop.tray.items.find((i) => i.action === 'toggleStartWithWindows').checked, false);
    assert.deepEqual(first.desktop.window,
      { layout: 'status', width: 1100, height: 720, minWidth: 960, minHeight: 600, resizable: true });
    assert.equal(first.desktop.dashboardUrl, `${d.url}/dashboard`);
    assert.equal(first.desktop.sessionsRunning, 0);

    assert.equal((await d.api('POST', '/api/desktop/action', { action: 'togglePause' })).status, 204);
    const resumed = (await stream.waitForEvents(3))[2];
    assert.equal(resumed.desktop.tray.tone, 'online');
    assert.equal(resumed.desktop.tray.items.find((i) => i.action === 'togglePause').checked, false);

    assert.equal((await d.api('PUT', '/api/desktop', { startWithWindows: true, appUpdate: '1.4.0' })).status, 204);
    const reported = (await stream.waitForEvents(4))[3];
    assert.equal(reported.desktop.tray.items.find((i) => i.action === 'toggleStartWithWindows').checked, true);
    assert.ok(reported.desktop.tray.items.some((i) => i.label === 'Restart to update' && i.action === 'restartToUpdate'));

    await d.api('POST', '/api/desktop/action', { action: 'pair' });
    const pairing = (await stream.waitForEvents(5))[4];
    assert.equal(pairing.desktop.window.layout, 'pairing');

    // An action that changes nothing sends nothing.
    await d.api('POST', '/api/desktop/action', { action: 'updateHost' });
    await delay(100);
    assert.equal(stream.events().length, 5);

    const received = await (await d.api('GET', '/test/received')).json();
    assert.deepEqual(received.actions, ['togglePause', 'togglePause', 'pair', 'updateHost']);
    assert.deepEqual(received.reports,
      [{ startWithWindows: false, appUpdate: null }, { startWithWindows: true, appUpdate: '1.4.0' }]);
    assert.equal(received.eventsConnections, 1);
    assert.equal(received.openStreams, 1);
    stream.close();
  });

  test('a restarted daemon asks for the report again instead of showing the check off', async () => {
    const home = d.home;
    await d.api('PUT', '/api/desktop', { startWithWindows: true, appUpdate: null });
    await stop(d);
    d = await startDaemon({ launchedBy: 'desktop', home });
    const stream = await openStream(d.url, d.token);
    const [first] = await stream.waitForEvents(1);
    assert.equal(first.desktop, null);
    stream.close();
  });

  test('test states and raw text reach every open stream unchanged, one write each', async () => {
    const a = await openStream(d.url, d.token);
    const b = await openStream(d.url, d.token);
    await a.waitForEvents(1);
    await b.waitForEvents(1);
    const states = [{ launchedBy: 'cli', desktop: null, extra: [1, { x: 'é' }] }, ['desktop', null]];
    for (const state of states) assert.equal((await d.api('POST', '/test/state', state)).status, 204);
    for (const s of [a, b]) assert.deepEqual((await s.waitForEvents(3)).slice(1), states);
    // A state set by a test stays: the demo only records actions from now on.
    await d.api('POST', '/api/desktop/action', { action: 'togglePause' });
    const chunksBefore = a.chunks.length;
    for (const raw of ['event: state\r\ndata: {"launchedBy"', ':"cli"}\r\n\r\n']) {
      assert.equal((await d.api('POST', '/test/state', { raw })).status, 204);
      await waitFor(() => a.text.endsWith(raw), 'raw text');
    }
    assert.deepEqual(a.chunks.slice(chunksBefore), ['event: state\r\ndata: {"launchedBy"', ':"cli"}\r\n\r\n']);
    assert.equal(a.events().length, 3);
    a.close();
    b.close();
  });

  test('a run of states goes out in order in one write, and its last one stays', async () => {
    const a = await openStream(d.url, d.token);
    const first = (await a.waitForEvents(1))[0];
    const states = Array.from({ length: 50 }, (_, i) => ({ launchedBy: 'cli', desktop: null, n: i }));
    assert.equal((await d.api('POST', '/test/states', { states })).status, 204);
    assert.deepEqual((await a.waitForEvents(51)).slice(1), states);
    assert.notDeepEqual(first, states[49]);
    const b = await openStream(d.url, d.token);
    assert.deepEqual(await b.waitForEvents(1), [states[49]]);
    // Paced: one event per write, in order.
    const paced = states.slice(0, 5);
    const chunksBefore = a.chunks.length;
    assert.equal((await d.api('POST', '/test/states', { states: paced, intervalMs: 5 })).status, 204);
    assert.deepEqual((await a.waitForEvents(56)).slice(51), paced);
    assert.equal(a.chunks.length - chunksBefore, 5);
    a.close();
    b.close();
  });
});

describe('test configuration', () => {
  let d;
  after(() => d && stop(d));

  test('keep-alive comments, silence and closing streams', async () => {
    d = await startDaemon();
    await d.api('POST', '/test/config', { keepAlive: 30 });
    const s = await openStream(d.url, d.token);
    await waitFor(() => s.text.includes(': keep-alive\n\n'), 'a keep-alive comment');
    await d.api('POST', '/test/config', { silent: true });
    await delay(50);
    const length = s.text.length;
    await d.api('POST', '/test/state', { launchedBy: 'cli' });
    const quiet = await openStream(d.url, d.token);
    await delay(150);
    assert.equal(s.text.length, length);
    assert.equal(quiet.text, '');
    await d.api('POST', '/test/config', { silent: false, keepAlive: 0 });
    await d.api('POST', '/test/state', { launchedBy: 'desktop' });
    await quiet.waitForEvents(1);
    await delay(100);
    assert.ok(!quiet.text.includes('keep-alive'));
    assert.equal((await d.api('POST', '/test/close-streams')).status, 204);
    await waitFor(() => s.ended && quiet.ended, 'streams to end');
    const received = await (await d.api('GET', '/test/received')).json();
    assert.equal(received.eventsConnections, 2);
    assert.equal(received.openStreams, 0);
  });

  test('action failures answer the given status and body, and the action is still recorded', async () => {
    for (const [failure, type] of [[{ status: 500, body: '{"error":"boom"}' }, 'application/json'],
      [{ status: 599, body: 'plain' }, 'text/plain'], [{ status: 200, body: 'not json' }, 'text/plain']]) {
      await d.api('POST', '/test/config', { actionFailure: failure });
      const res = await d.api('POST', '/api/desktop/action', { action: 'pair' });
      assert.equal(res.status, failure.status);
      assert.equal(res.headers.get('content-type'), type);
      assert.equal(await res.text(), failure.body);
    }
    await d.api('POST', '/test/config', { actionFailure: null });
    assert.equal((await d.api('POST', '/api/desktop/action', { action: 'pair' })).status, 204);
    const received = await (await d.api('GET', '/test/received')).json();
    assert.deepEqual(received.actions, ['pair', 'pair', 'pair', 'pair']);
  });

  test('health modes', async () => {
    await d.api('POST', '/test/config', { health: 'wrongPid' });
    assert.equal((await (await fetch(`${d.url}/api/health`)).json()).pid, d.pid + 1);
    await d.api('POST', '/test/config', { health: 'down' });
    assert.equal((await fetch(`${d.url}/api/health`)).status, 503);
    await d.api('POST', '/test/config', { health: 'slow' });
    const started = Date.now();
    const res = await fetch(`${d.url}/api/health`);
    assert.ok(Date.now() - started >= 1500);
    assert.equal((await res.json()).pid, d.pid);
  });

  test('shutdown refused and ignored keep it running', async () => {
    await d.api('POST', '/test/config', { shutdown: 'refuse' });
    const refused = await d.api('POST', '/api/shutdown');
    assert.equal(refused.status, 409);
    assert.deepEqual(await refused.json(), { error: 'Tessel refused to stop' });
    await d.api('POST', '/test/config', { shutdown: 'ignore' });
    assert.equal((await d.api('POST', '/api/shutdown')).status, 204);
    await delay(200);
    assert.equal(d.child.exitCode, null);
    assert.equal((await (await d.api('GET', '/test/received')).json()).shutdowns, 2);
  });
});

describe('exiting', () => {
  test('shutdown ends the streams and exits with the configured code', async () => {
    for (const exitCode of [undefined, 3]) {
      const d = await startDaemon();
      if (exitCode !== undefined) await d.api('POST', '/test/config', { exitCode });
      const s = await openStream(d.url, d.token);
      assert.equal((await d.api('POST', '/api/shutdown')).status, 204);
      const { code } = await d.exited;
      assert.equal(code, exitCode ?? 0);
      assert.ok(s.ended);
      // Files stay unless asked otherwise.
      assert.ok(fs.existsSync(path.join(d.home, 'daemon.json')));
    }
  });

  test('/test/exit and SIGTERM, with and without removing the files', async () => {
    const d = await startDaemon({ scenario: { removeFilesOnExit: true } });
    assert.equal((await d.api('POST', '/test/exit', { code: 7 })).status, 204);
    assert.equal((await d.exited).code, 7);
    assert.deepEqual(fs.readdirSync(d.home), ['dev-daemon.json']);

    const e = await startDaemon();
    e.child.kill('SIGTERM');
    const { code, stdout } = await e.exited;
    assert.equal(code, 0);
    assert.match(stdout, /SIGTERM received/);
    assert.ok(fs.existsSync(path.join(e.home, 'token')));
  });
});

describe('start-time scenarios', () => {
  test('exitAtStart exits with its code and writes nothing', async () => {
    for (const via of ['file', 'env']) {
      const home = freshHome();
      const scenario = JSON.stringify({ exitAtStart: 5 });
      if (via === 'file') fs.writeFileSync(path.join(home, 'dev-daemon.json'), scenario);
      const p = run(['daemon', '--home', home, '--launched-by', 'desktop'], { env: via === 'env' ? { DEV_DAEMON_SCENARIO: scenario } : {} });
      assert.equal((await p.exited).code, 5);
      assert.deepEqual(fs.readdirSync(home).filter((f) => f !== 'dev-daemon.json'), []);
    }
  });

  test('neverAnswer stays alive without writing anything until SIGTERM', async () => {
    const home = freshHome();
    const p = run(['daemon', '--home', home, '--launched-by', 'desktop'], { env: { DEV_DAEMON_SCENARIO: '{"neverAnswer":true}' } });
    // Its signal handlers are in place once it says it won't answer.
    await waitFor(() => p.output().includes('scenario: never answering'), 'the scenario line');
    await delay(200);
    assert.deepEqual(fs.readdirSync(home), []);
    assert.equal(p.child.exitCode, null);
    p.child.kill('SIGTERM');
    assert.equal((await p.exited).code, 0);
  });

  test('noToken writes daemon.json and removes a stale token', async () => {
    const home = freshHome();
    fs.writeFileSync(path.join(home, 'token'), 'stale');
    const d = await startDaemon({ home, scenario: { noToken: true } });
    assert.equal(d.token, null);
    assert.equal((await fetch(`${d.url}/api/health`)).status, 200);
    await d.stop();
  });

  test('initialState and settings from the file, the environment winning', async () => {
    const initialState = { launchedBy: 'cli', desktop: null };
    const d = await startDaemon({
      scenario: { initialState, shutdown: 'refuse', keepAlive: 20 },
      env: { DEV_DAEMON_SCENARIO: '{"shutdown":"ignore"}' },
    });
    const s = await openStream(d.url, d.token);
    assert.deepEqual(await s.waitForEvents(1), [initialState]);
    await waitFor(() => s.text.includes(': keep-alive'), 'keep-alive');
    assert.equal((await d.api('POST', '/api/shutdown')).status, 204);
    s.close();
    await d.stop();
  });

  test('bad command lines and scenarios exit with 2 and say why', async () => {
    const home = freshHome();
    const cases = [
      [['daemon', '--home', home], {}, /--launched-by must be/],
      [['daemon', '--home', home, '--launched-by', 'Desktop'], {}, /--launched-by must be/],
      [['serve', '--home', home, '--launched-by', 'cli'], {}, /"daemon"/],
      [['daemon', '--launched-by', 'cli'], { CORVANE_TESSEL_HOME: '' }, /no home folder/],
      [['daemon', '--home', home, '--launched-by', 'cli', '--port', '70000'], {}, /invalid port/],
      [['daemon', '--home', home, '--launched-by', 'cli', '--bogus'], {}, /bogus/],
      [['daemon', '--home', home, '--launched-by', 'cli'], { DEV_DAEMON_SCENARIO: '{"exitAtStart":' }, /DEV_DAEMON_SCENARIO/],
      [['daemon', '--home', home, '--launched-by', 'cli'], { DEV_DAEMON_SCENARIO: '{"neverAnswr":true}' }, /unknown setting: neverAnswr/],
      [['daemon', '--home', home, '--launched-by', 'cli'], { DEV_DAEMON_SCENARIO: '{"exitAtStart":-1}' }, /exitAtStart must be/],
    ];
    for (const [args, env, message] of cases) {
      const { code, stderr } = await run(args, { env }).exited;
      assert.equal(code, 2, args.join(' '));
      assert.match(stderr, message);
    }
    assert.deepEqual(fs.readdirSync(home), []);
  });

  test('CORVANE_TESSEL_HOME stands in for --home and --port is honoured', async () => {
    const home = freshHome();
    const probe = await startDaemon();
    const port = Number(new URL(probe.url).port);
    await probe.stop();
    const p = run(['daemon', '--launched-by', 'cli', '--port', String(port)], { env: { CORVANE_TESSEL_HOME: home } });
    const file = await waitFor(() => fs.existsSync(path.join(home, 'daemon.json'))
      && JSON.parse(fs.readFileSync(path.join(home, 'daemon.json'), 'utf8')), 'daemon.json');
    assert.equal(file.url, `http://127.0.0.1:${port}`);
    await stop(p);
  });
});

// Runs a page's inline script in a sandbox with a stand-in for the desktop bridge.
async function runPageScript(html, pageUrl, corvaneDesktop) {
  const script = html.match(/<script>([\s\S]*)<\/script>/)[1];
  const log = { textContent: '' };
  const context = {
    window: { corvaneDesktop },
    document: { getElementById: () => log },
    location: { href: pageUrl },
    fetch: (p, init) => fetch(new URL(p, pageUrl), init),
    setTimeout,
    clearTimeout,
    Promise,
    JSON,
    String,
  };
  vm.runInNewContext(script, context);
}

describe('pages', () => {
  let d;
  let info;
  after(() => d && stop(d));

  test('dashboard, link page and query checks', async () => {
    d = await startDaemon();
    await d.api('PUT', '/api/desktop', { startWithWindows: false, appUpdate: null });
    info = await (await d.api('GET', '/test/info')).json();
    assert.equal(info.url, d.url);
    for (const base of [d.url, info.otherUrl]) {
      const page = await fetch(`${base}/`);
      assert.equal(page.status, 200);
      assert.match(page.headers.get('content-type'), /^text\/html/);
      const html = await page.text();
      assert.match(html, /<div data-corvane-drag-region>/);
      assert.match(html, /Corvane Tessel · ready/);
      for (const member of ['startWithWindows.get', 'startWithWindows.set', 'window.minimize', 'window.toggleMaximize',
        'window.close', 'updates.status', 'updates.check', 'updates.restart']) {
        assert.ok(html.includes(`data-member="${member}"`), member);
      }
    }
    const links = await (await fetch(`${d.url}/link-page?follow=outside`)).text();
    assert.ok(links.includes(`href="${d.url}/dashboard"`));
    assert.ok(links.includes(`href="${info.otherUrl}/dashboard"`));
    assert.ok(links.includes('href="https://example.com/"'));
    for (const bad of ['/link-page?follow=nowhere', '/selftest-page?also=window.explode', '/selftest-page?enabled=yes']) {
      assert.equal((await fetch(d.url + bad)).status, 400, bad);
    }
    // The pages' origin serves no API.
    assert.equal((await fetch(`${info.otherUrl}/api/health`)).status, 404);
  });

  test('a page state that is not an object still renders', async () => {
    await d.api('POST', '/test/state', ['desktop', null]);
    assert.equal((await fetch(`${d.url}/`)).status, 200);
    await d.api('POST', '/test/state', { launchedBy: 'cli', desktop: { tray: { items: [null, { type: 'normal', label: '<b>' }] } } });
    assert.match(await (await fetch(`${d.url}/`)).text(), /&#60;b&#62;/);
  });

  test('page results need a JSON content type', async () => {
    const form = await fetch(`${d.url}/test/page-results`, { method: 'POST', body: '{"member":"x","ok":true}' });
    assert.equal(form.status, 415);
    const bad = await fetch(`${d.url}/test/page-results`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"ok":true}',
    });
    assert.equal(bad.status, 400);
  });

  test('the self-test runs the safe members, then the requested ones, and reports each outcome', async () => {
    const calls = [];
    const member = (name, outcome) => (...args) => {
      calls.push([name, ...args]);
      return outcome();
    };
    const desktop = {
      startWithWindows: { get: member('get', async () => false), set: member('set', async () => undefined) },
      updates: {
        status: member('status', async () => ({ state: 'idle' })),
        check: member('check', () => Promise.reject('Not Tessel\'s page')),
        restart: member('restart', () => Promise.reject(new Error('no update'))),
      },
      window: { minimize: member('minimize', async () => null) },
    };
    const pageUrl = `${info.otherUrl}/selftest-page?also=startWithWindows.set,updates.restart&enabled=false`;
    await runPageScript(await (await fetch(pageUrl)).text(), pageUrl, desktop);
    const results = await waitFor(async () => {
      const r = (await (await d.api('GET', '/test/received')).json()).pageResults;
      return r.length >= 6 && r;
    }, 'page results');
    assert.deepEqual(results, [
      { member: 'startWithWindows.get', ok: true, value: false, page: pageUrl },
      { member: 'updates.status', ok: true, value: { state: 'idle' }, page: pageUrl },
      { member: 'updates.check', ok: false, error: 'Not Tessel\'s page', page: pageUrl },
      { member: 'startWithWindows.set', ok: true, value: null, page: pageUrl },
      { member: 'updates.restart', ok: false, error: 'no update', page: pageUrl },
      { member: 'done', ok: true, value: null, page: pageUrl },
    ]);
    assert.deepEqual(calls.map((c) => c.join(' ')), ['get', 'status', 'check', 'set false', 'restart']);

    const bare = `${d.url}/selftest-page?also=all`;
    await runPageScript(await (await fetch(bare)).text(), bare, undefined);
    const more = await waitFor(async () => {
      const r = (await (await d.api('GET', '/test/received')).json()).pageResults;
      return r.length >= 8 && r.slice(6);
    }, 'page results without the bridge');
    assert.deepEqual(more.map((r) => [r.member, r.ok]), [['corvaneDesktop', false], ['done', true]]);
  });

  test('a dashboard whose state asks for it reports its load', async () => {
    for (const reportLoad of [false, true]) {
      await d.api('POST', '/test/state', { launchedBy: 'desktop', desktop: null, reportLoad });
      const page = `${d.url}/`;
      const script = (await (await fetch(page)).text()).match(/<script>([\s\S]*)<\/script>/)[1];
      const listeners = {};
      vm.runInNewContext(script, {
        window: { addEventListener: (type, listener) => { listeners[type] = listener; } },
        document: { getElementById: () => ({ hidden: true }), querySelectorAll: () => [] },
        location: { href: page },
        fetch: (p, init) => fetch(new URL(p, page), init),
        JSON,
      });
      assert.equal(typeof listeners.load, reportLoad ? 'function' : 'undefined');
      if (!reportLoad) continue;
      listeners.load();
      const result = await waitFor(async () => {
        const r = (await (await d.api('GET', '/test/received')).json()).pageResults;
        return r.find((x) => x.member === 'load');
      }, 'the load result');
      assert.deepEqual(result, { member: 'load', ok: true, page });
    }
  });
});
