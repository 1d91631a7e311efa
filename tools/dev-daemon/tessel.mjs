#!/usr/bin/env node
// Development stand-in for the Tessel daemon. It speaks the daemon's local API so the
// program can be run and tested without the real host, and it can be steered by tests
// through /test/* and through start-time scenarios. Node's standard library only.
//
//   node tessel.mjs daemon --home <dir> --launched-by desktop|cli [--port N]

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { GUARDED_MEMBERS, SAFE_MEMBERS, dashboardPage, linkPage, selftestPage } from './pages.mjs';

const USAGE = 'usage: node tessel.mjs daemon --home <dir> --launched-by desktop|cli [--port N]';
const TRAY_ACTIONS = [
  'openTessel', 'openDashboard', 'pair', 'togglePause',
  'toggleStartWithWindows', 'updateHost', 'restartToUpdate', 'quit',
];
// Test states may carry megabytes of raw stream data; API bodies are tiny anyway.
const BODY_LIMIT = 64 * 1024 * 1024;
const SLOW_HEALTH_MS = 2000;   // longer than the program's 1 s health time-out
const PAIRING_EXPIRES_MS = 120000;

class UsageError extends Error {}

function log(message) {
  process.stdout.write(`${Math.floor(Date.now() / 1000)} [daemon] ${message}\n`);
}

// ---- settings shared by POST /test/config and the start-time scenario ----

function isInt(v, lo, hi) {
  return Number.isInteger(v) && v >= lo && v <= hi;
}

const CONFIG_CHECKS = {
  keepAlive: (v) => isInt(v, 0, 2147483647) || 'a number of milliseconds (0 turns it off)',
  actionFailure: (v) => v === null
    || (typeof v === 'object' && !Array.isArray(v) && isInt(v.status, 200, 999)
      && (v.body === undefined || typeof v.body === 'string')
      && Object.keys(v).every((k) => k === 'status' || k === 'body'))
    || 'null or {"status": 200..999, "body": text}',
  shutdown: (v) => ['ok', 'refuse', 'ignore'].includes(v) || '"ok", "refuse" or "ignore"',
  exitCode: (v) => isInt(v, 0, 255) || 'an exit code from 0 to 255',
  silent: (v) => typeof v === 'boolean' || 'true or false',
  health: (v) => ['ok', 'wrongPid', 'slow', 'down'].includes(v) || '"ok", "wrongPid", "slow" or "down"',
  removeFilesOnExit: (v) => typeof v === 'boolean' || 'true or false',
};

const SCENARIO_CHECKS = {
  ...CONFIG_CHECKS,
  exitAtStart: (v) => isInt(v, 0, 255) || 'an exit code from 0 to 255',
  neverAnswer: (v) => typeof v === 'boolean' || 'true or false',
  noToken: (v) => typeof v === 'boolean' || 'true or false',
  initialState: () => true,
};

// Returns an error text, or null when every key is known and valid.
function checkSettings(settings, checks) {
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) {
    return 'settings must be a JSON object';
  }
  for (const [key, value] of Object.entries(settings)) {
    if (!Object.hasOwn(checks, key)) return `unknown setting: ${key}`;
    const verdict = checks[key](value);
    if (verdict !== true) return `${key} must be ${verdict}`;
  }
  return null;
}

// ---- start-up ----

function parseCommandLine(argv, env) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: { home: { type: 'string' }, 'launched-by': { type: 'string' }, port: { type: 'string' } },
    });
  } catch (e) {
    throw new UsageError(e.message);
  }
  const { values, positionals } = parsed;
  if (positionals.length !== 1 || positionals[0] !== 'daemon') {
    throw new UsageError('expected the single command "daemon"');
  }
  const home = values.home ?? env.CORVANE_TESSEL_HOME;
  if (!home) throw new UsageError('no home folder: give --home or set CORVANE_TESSEL_HOME');
  const launchedBy = values['launched-by'];
  if (launchedBy !== 'desktop' && launchedBy !== 'cli') {
    throw new UsageError('--launched-by must be "desktop" or "cli"');
  }
  const portText = values.port ?? (env.DEV_DAEMON_PORT || '0');
  if (!/^\d{1,5}$/.test(portText) || Number(portText) > 65535) {
    throw new UsageError(`invalid port: ${portText}`);
  }
  return { home: path.resolve(home), launchedBy, port: Number(portText) };
}

function parseJsonObject(text, origin) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new UsageError(`${origin}: ${e.message}`);
  }
  const problem = checkSettings(value, SCENARIO_CHECKS);
  if (problem) throw new UsageError(`${origin}: ${problem}`);
  return value;
}

// "<home>/dev-daemon.json" first, then DEV_DAEMON_SCENARIO on top of it.
function loadScenario(home, env) {
  const file = path.join(home, 'dev-daemon.json');
  let scenario = {};
  try {
    scenario = parseJsonObject(fs.readFileSync(file, 'utf8'), file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e instanceof UsageError ? e : new UsageError(`${file}: ${e.message}`);
  }
  if (env.DEV_DAEMON_SCENARIO) {
    Object.assign(scenario, parseJsonObject(env.DEV_DAEMON_SCENARIO, 'DEV_DAEMON_SCENARIO'));
  }
  return scenario;
}

// Readers poll these files, so they must never see a half-written one.
function writeFileAtomic(file, text, mode) {
  const temp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temp, text, { mode });
  fs.renameSync(temp, file);
}

// ---- the daemon ----

class DevDaemon {
  constructor({ home, launchedBy, scenario }) {
    this.home = home;
    this.launchedBy = launchedBy;
    this.token = crypto.randomBytes(32).toString('hex');
    this.config = {
      keepAlive: 15000, actionFailure: null, shutdown: 'ok', exitCode: 0,
      silent: false, health: 'ok', removeFilesOnExit: false,
    };
    for (const key of Object.keys(this.config)) {
      if (Object.hasOwn(scenario, key)) this.config[key] = scenario[key];
    }
    // Until the program has reported (after every start of this daemon), the state has no desktop part: that
    // is what asks the program for its report, and a part sent before it would show a made-up check mark.
    this.demo = { paused: false, pairing: false, reported: false, startWithWindows: null, appUpdate: null };
    this.pairingTimer = null;
    // A state set by a test replaces the demo for good: actions and reports are then only recorded.
    this.fixedState = Object.hasOwn(scenario, 'initialState') ? scenario.initialState : undefined;
    this.received = { reports: [], actions: [], shutdowns: 0, eventsConnections: 0, pageResults: [] };
    this.streams = new Set();
    this.lastSent = null;
    this.keepAliveTimer = null;
    this.runTimer = null;
    this.exiting = false;
    this.url = null;
    this.otherUrl = null;
  }

  async listen(port) {
    this.server = http.createServer((req, res) => this.handle(req, res, true));
    // A second origin on 127.0.0.1 with the pages only, for the cross-origin tests.
    this.otherServer = http.createServer((req, res) => this.handle(req, res, false));
    const listenOn = (server, p) => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(p, '127.0.0.1', () => resolve(server.address().port));
    });
    this.url = `http://127.0.0.1:${await listenOn(this.server, port)}`;
    this.otherUrl = `http://127.0.0.1:${await listenOn(this.otherServer, 0)}`;
    this.restartKeepAlive();
  }

  writeFiles(noToken) {
    fs.mkdirSync(this.home, { recursive: true });
    const tokenFile = path.join(this.home, 'token');
    if (noToken) {
      // A token left by an earlier run would defeat the scenario.
      fs.rmSync(tokenFile, { force: true });
    } else {
      writeFileAtomic(tokenFile, this.token, 0o600);
    }
    writeFileAtomic(path.join(this.home, 'daemon.json'), JSON.stringify({ pid: process.pid, url: this.url }), 0o644);
  }

  // ---- state ----

  demoState() {
    const d = this.demo;
    if (!d.reported) return { launchedBy: this.launchedBy, desktop: null };
    const items = [
      { type: 'normal', label: 'Open Tessel', enabled: true, action: 'openTessel' },
      { type: 'normal', label: 'Dashboard', enabled: true, action: 'openDashboard' },
      { type: 'separator' },
      { type: 'normal', label: 'Pair a new editor', enabled: !d.paused, action: 'pair' },
      { type: 'checkbox', label: 'Pause hosting', enabled: true, checked: d.paused, action: 'togglePause' },
      {
        type: 'checkbox', label: 'Start with the desktop', enabled: true,
        checked: d.startWithWindows === true, action: 'toggleStartWithWindows',
      },
      { type: 'normal', label: 'Host up to date', enabled: false, icon: 'online' },
    ];
    if (d.appUpdate !== null) {
      items.push({ type: 'normal', label: 'Restart to update', enabled: true, action: 'restartToUpdate' });
    }
    items.push({ type: 'separator' }, { type: 'normal', label: 'Quit', enabled: true, action: 'quit' });
    let tone = 'online';
    let tooltip = 'Corvane Tessel · ready';
    if (d.paused) {
      tone = 'attention';
      tooltip = 'Corvane Tessel · paused';
    } else if (d.pairing) {
      tooltip = 'Corvane Tessel · waiting for an editor to pair';
    }
    const window = d.pairing
      ? { layout: 'pairing', width: 640, height: 760, minWidth: 560, minHeight: 640, resizable: false }
      : { layout: 'status', width: 1100, height: 720, minWidth: 960, minHeight: 600, resizable: true };
    return {
      launchedBy: this.launchedBy,
      desktop: {
        tray: { tone, tooltip, items },
        sessionsRunning: 0,
        window,
        dashboardUrl: `${this.url}/dashboard`,
      },
    };
  }

  currentState() {
    return this.fixedState !== undefined ? this.fixedState : this.demoState();
  }

  // force: send even when unchanged (a test set the state explicitly).
  publishState(force) {
    const text = JSON.stringify(this.currentState());
    if (!force && text === this.lastSent) return;
    this.lastSent = text;
    this.broadcast(stateEvent(text));
  }

  // To every open stream, unless the daemon plays silent.
  broadcast(text) {
    if (this.config.silent) return;
    for (const res of this.streams) writeStream(res, text);
  }

  demoAction(action) {
    if (this.fixedState !== undefined) return;
    if (action === 'togglePause') {
      this.demo.paused = !this.demo.paused;
    } else if (action === 'pair') {
      this.demo.pairing = true;
      clearTimeout(this.pairingTimer);
      // A pairing code that nobody uses expires, and the window goes back to the status page.
      this.pairingTimer = setTimeout(() => {
        this.demo.pairing = false;
        this.publishState(false);
      }, PAIRING_EXPIRES_MS);
      this.pairingTimer.unref();
    }
    this.publishState(false);
  }

  restartKeepAlive() {
    clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = null;
    if (this.config.keepAlive > 0) {
      this.keepAliveTimer = setInterval(() => this.broadcast(': keep-alive\n\n'), this.config.keepAlive);
    }
  }

  closeStreams() {
    clearTimeout(this.runTimer);
    for (const res of this.streams) res.end();
    this.streams.clear();
  }

  // ---- exit ----

  removeFiles() {
    const remove = (name, isOurs) => {
      const file = path.join(this.home, name);
      try {
        if (isOurs(fs.readFileSync(file, 'utf8'))) fs.rmSync(file);
      } catch {
        // Already gone or replaced: nothing of ours to remove.
      }
    };
    remove('daemon.json', (text) => JSON.parse(text).pid === process.pid);
    remove('token', (text) => text === this.token);
  }

  // Ends the streams cleanly, then exits once the current answer has gone out.
  exit(code, res) {
    if (this.exiting) return;
    this.exiting = true;
    log(`exiting with code ${code}`);
    this.closeStreams();
    this.server?.close();
    this.otherServer?.close();
    if (this.config.removeFilesOnExit) this.removeFiles();
    const quit = () => setTimeout(() => process.exit(code), 50);
    if (res && !res.writableFinished) res.on('finish', quit);
    else quit();
  }

  // ---- HTTP ----

  async handle(req, res, isApi) {
    res.on('error', () => {});
    const [pathname, query = ''] = req.url.split(/\?(.*)/s);
    res.on('finish', () => log(`${req.method} ${req.url} ${res.statusCode}`));
    try {
      await this.route(req, res, pathname, new URLSearchParams(query), isApi);
    } catch (e) {
      if (e instanceof HttpError) {
        sendJson(res, e.status, { error: e.message });
      } else {
        log(`error while answering ${req.method} ${req.url}: ${e.stack || e}`);
        if (!res.headersSent) sendJson(res, 500, { error: String(e.message || e) });
        else res.destroy();
      }
    }
  }

  async route(req, res, pathname, query, isApi) {
    const origin = isApi ? this.url : this.otherUrl;
    const pages = {
      '/': () => sendHtml(res, dashboardPage(this.currentState())),
      '/dashboard': () => sendHtml(res, dashboardPage(this.currentState())),
      '/selftest-page': () => sendHtml(res, selftestPage(...selftestOptions(query))),
      '/link-page': () => sendHtml(res, linkPage(origin, isApi ? this.otherUrl : this.url, linkFollow(query))),
    };
    if (Object.hasOwn(pages, pathname)) {
      expectMethod(req, 'GET');
      return pages[pathname]();
    }
    // The page posts its results without a token; a JSON content type keeps other sites'
    // plain form posts out, since browsers send it cross-origin only after a preflight.
    if (pathname === '/test/page-results') {
      expectMethod(req, 'POST');
      const result = await readJson(req, true);
      if (!result || typeof result !== 'object' || typeof result.member !== 'string' || typeof result.ok !== 'boolean') {
        throw new HttpError(400, 'expected {"member": text, "ok": boolean, ...}');
      }
      this.received.pageResults.push(result);
      return sendEmpty(res);
    }
    if (!isApi) throw new HttpError(404, 'not found');

    if (pathname === '/api/health') {
      expectMethod(req, 'GET');
      return this.health(res);
    }
    const handlers = {
      '/api/events': ['GET', () => this.events(req, res)],
      '/api/desktop': ['PUT', () => this.report(req, res)],
      '/api/desktop/action': ['POST', () => this.action(req, res)],
      '/api/shutdown': ['POST', () => this.shutdown(res)],
      '/test/state': ['POST', () => this.testState(req, res)],
      '/test/states': ['POST', () => this.testStates(req, res)],
      '/test/config': ['POST', () => this.testConfig(req, res)],
      '/test/exit': ['POST', () => this.testExit(req, res)],
      '/test/close-streams': ['POST', () => { this.closeStreams(); sendEmpty(res); }],
      '/test/received': ['GET', () => sendJson(res, 200, { ...this.received, openStreams: this.streams.size })],
      '/test/info': ['GET', () => sendJson(res, 200, {
        pid: process.pid, url: this.url, otherUrl: this.otherUrl, home: this.home, launchedBy: this.launchedBy,
      })],
    };
    if (!Object.hasOwn(handlers, pathname)) throw new HttpError(404, 'not found');
    if (!this.authorized(req)) throw new HttpError(401, 'unauthorized');
    const [method, handler] = handlers[pathname];
    expectMethod(req, method);
    return handler();
  }

  authorized(req) {
    const given = Buffer.from(req.headers.authorization ?? '');
    const wanted = Buffer.from(`Bearer ${this.token}`);
    return given.length === wanted.length && crypto.timingSafeEqual(given, wanted);
  }

  async health(res) {
    const mode = this.config.health;
    if (mode === 'down') throw new HttpError(503, 'Tessel is down');
    if (mode === 'slow') await new Promise((resolve) => setTimeout(resolve, SLOW_HEALTH_MS));
    // Any other process id will do; the program only compares it with daemon.json.
    const pid = mode === 'wrongPid' ? process.pid + 1 : process.pid;
    sendJson(res, 200, { pid, launchedBy: this.launchedBy });
  }

  events(req, res) {
    this.received.eventsConnections += 1;
    res.writeHead(200, {
      'content-type': 'text/event-stream',
      'cache-control': 'no-cache',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
    });
    res.flushHeaders();
    res.socket?.setNoDelay(true);
    const number = this.received.eventsConnections;
    log(`event stream ${number} opened`);
    this.streams.add(res);
    res.on('close', () => {
      this.streams.delete(res);
      log(`event stream ${number} closed`);
    });
    const text = JSON.stringify(this.currentState());
    this.lastSent = text;
    if (!this.config.silent) writeStream(res, stateEvent(text));
  }

  async report(req, res) {
    const report = await readJson(req, true);
    const problem = !report || typeof report !== 'object' || Array.isArray(report)
      ? 'the report must be a JSON object'
      : !Object.hasOwn(report, 'startWithWindows') || ![true, false, null].includes(report.startWithWindows)
        ? 'startWithWindows must be true, false or null'
        : !Object.hasOwn(report, 'appUpdate') || !(report.appUpdate === null || typeof report.appUpdate === 'string')
          ? 'appUpdate must be a text or null'
          : null;
    if (problem) throw new HttpError(400, problem);
    this.received.reports.push(report);
    this.demo.reported = true;
    this.demo.startWithWindows = report.startWithWindows;
    this.demo.appUpdate = report.appUpdate;
    sendEmpty(res);
    if (this.fixedState === undefined) this.publishState(false);
  }

  async action(req, res) {
    const body = await readJson(req, true);
    const action = body && typeof body === 'object' ? body.action : undefined;
    if (!TRAY_ACTIONS.includes(action)) {
      throw new HttpError(400, `unknown action: ${JSON.stringify(action ?? null)}`);
    }
    this.received.actions.push(action);
    const failure = this.config.actionFailure;
    if (failure) {
      const text = failure.body ?? '';
      res.writeHead(failure.status, { 'content-type': looksLikeJson(text) ? 'application/json' : 'text/plain' });
      return res.end(text);
    }
    sendEmpty(res);
    this.demoAction(action);
  }

  shutdown(res) {
    this.received.shutdowns += 1;
    const mode = this.config.shutdown;
    if (mode === 'refuse') throw new HttpError(409, 'Tessel refused to stop');
    sendEmpty(res);
    if (mode === 'ok') this.exit(this.config.exitCode, res);
  }

  async testState(req, res) {
    const body = await readJson(req);
    if (body && typeof body === 'object' && !Array.isArray(body) && typeof body.raw === 'string'
      && Object.keys(body).length === 1) {
      for (const stream of this.streams) writeStream(stream, body.raw);
      return sendEmpty(res);
    }
    this.fixedState = body;
    sendEmpty(res);
    this.publishState(true);
  }

  // A run of states, each its own event, written to every open stream in one write, or one at a time
  // intervalMs apart; the last one stays. A new run replaces what is left of the one before.
  async testStates(req, res) {
    const body = await readJson(req);
    const { states, intervalMs = 0, ...rest } = body && typeof body === 'object' && !Array.isArray(body) ? body : {};
    if (!Array.isArray(states) || states.length === 0 || Object.keys(rest).length !== 0 || !isInt(intervalMs, 0, 60000)) {
      throw new HttpError(400, 'expected {"states": [state, ...], "intervalMs": 0..60000} with at least one state');
    }
    clearTimeout(this.runTimer);
    this.fixedState = states[states.length - 1];
    this.lastSent = JSON.stringify(this.fixedState);
    sendEmpty(res);
    const event = (state) => stateEvent(JSON.stringify(state));
    if (intervalMs === 0) return this.broadcast(states.map(event).join(''));
    let next = 0;
    const step = () => {
      this.broadcast(event(states[next]));
      next += 1;
      if (next < states.length) this.runTimer = setTimeout(step, intervalMs);
    };
    step();
  }

  async testConfig(req, res) {
    const settings = await readJson(req);
    const problem = checkSettings(settings, CONFIG_CHECKS);
    if (problem) throw new HttpError(400, problem);
    Object.assign(this.config, settings);
    if (Object.hasOwn(settings, 'keepAlive')) this.restartKeepAlive();
    sendEmpty(res);
  }

  async testExit(req, res) {
    const body = await readJson(req);
    const code = body && typeof body === 'object' ? body.code : undefined;
    if (!isInt(code, 0, 255)) throw new HttpError(400, 'code must be an exit code from 0 to 255');
    sendEmpty(res);
    this.exit(code, res);
  }
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function expectMethod(req, method) {
  if (req.method !== method) throw new HttpError(405, `method not allowed: use ${method}`);
}

function selftestOptions(query) {
  const also = (query.get('also') ?? '').split(',').filter((m) => m !== '');
  const wanted = also.includes('all') ? GUARDED_MEMBERS : also;
  const unknown = wanted.filter((m) => !GUARDED_MEMBERS.includes(m));
  if (unknown.length > 0) {
    throw new HttpError(400, `unknown member in also: ${unknown.join(', ')} (known: all, ${GUARDED_MEMBERS.join(', ')})`);
  }
  const enabledText = query.get('enabled') ?? 'true';
  if (enabledText !== 'true' && enabledText !== 'false') throw new HttpError(400, 'enabled must be true or false');
  const members = [...SAFE_MEMBERS, ...GUARDED_MEMBERS.filter((m) => wanted.includes(m))];
  return [members, enabledText === 'true'];
}

function linkFollow(query) {
  const follow = query.get('follow');
  const ids = ['same-origin', 'other-port', 'outside', 'new-window'];
  if (follow !== null && !ids.includes(follow)) throw new HttpError(400, `follow must be one of ${ids.join(', ')}`);
  return follow;
}

// A state event whose data is `text`, the state's JSON.
function stateEvent(text) {
  return `event: state\ndata: ${text}\n\n`;
}

function writeStream(res, text) {
  if (!res.writableEnded && !res.destroyed) res.write(text);
}

function looksLikeJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        reject(new HttpError(413, 'request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// needContentType: requests from the program and the pages must say they carry JSON.
async function readJson(req, needContentType = false) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (needContentType && type !== 'application/json') {
    throw new HttpError(415, 'expected Content-Type application/json');
  }
  const text = await readBody(req);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new HttpError(400, `invalid JSON: ${e.message}`);
  }
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function sendHtml(res, html) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(html);
}

function sendEmpty(res) {
  res.writeHead(204);
  res.end();
}

async function main() {
  process.stdout.on('error', () => {});
  let options;
  let scenario;
  try {
    options = parseCommandLine(process.argv.slice(2), process.env);
    scenario = loadScenario(options.home, process.env);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`tessel.mjs: ${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (Object.hasOwn(scenario, 'exitAtStart')) {
    log(`scenario: exiting at start with code ${scenario.exitAtStart}`);
    process.exit(scenario.exitAtStart);
  }
  const daemon = new DevDaemon({ ...options, scenario });
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      log(`${signal} received`);
      daemon.exit(0);
    });
  }
  if (scenario.neverAnswer) {
    log('scenario: never answering');
    setInterval(() => {}, 1 << 30);
    return;
  }
  try {
    await daemon.listen(options.port);
  } catch (e) {
    process.stderr.write(`tessel.mjs: couldn't listen on 127.0.0.1:${options.port}: ${e.message}\n`);
    process.exit(1);
  }
  daemon.writeFiles(scenario.noToken === true);
  log(`listening on ${daemon.url} (pages also on ${daemon.otherUrl}), launched by ${options.launchedBy}`);
}

await main();
