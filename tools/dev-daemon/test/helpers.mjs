// Spawns the development daemon in a fresh home and talks to it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ENTRY = fileURLToPath(new URL('../tessel.mjs', import.meta.url));

// Every home made here is removed when the test process exits, after its daemons have been stopped.
const homes = [];
process.on('exit', () => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

export function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-daemon-'));
  homes.push(home);
  return home;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the process; resolves once it has exited, with its code and output.
export function run(args, { env = {}, home } = {}) {
  const child = spawn(process.execPath, [ENTRY, ...args], {
    env: { ...process.env, DEV_DAEMON_SCENARIO: '', DEV_DAEMON_PORT: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  return { child, exited, home, output: () => stdout };
}

export async function waitFor(check, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(20);
  }
}

// Starts a daemon and waits until its daemon.json names it.
export async function startDaemon({ launchedBy = 'desktop', env = {}, scenario, home = freshHome() } = {}) {
  if (scenario) fs.writeFileSync(path.join(home, 'dev-daemon.json'), JSON.stringify(scenario));
  const proc = run(['daemon', '--home', home, '--launched-by', launchedBy], { env, home });
  let exited = null;
  proc.exited.then((result) => { exited = result; });
  const file = await waitFor(() => {
    if (exited) throw new Error(`the daemon exited with ${exited.code}: ${exited.stderr}`);
    try {
      const parsed = JSON.parse(fs.readFileSync(path.join(home, 'daemon.json'), 'utf8'));
      return parsed.pid === proc.child.pid ? parsed : null;
    } catch {
      return null;
    }
  }, 'daemon.json');
  let token = null;
  try {
    token = fs.readFileSync(path.join(home, 'token'), 'utf8');
  } catch {
    // the noToken scenario
  }
  const api = (method, p, body, headers = {}) => fetch(file.url + p, {
    method,
    headers: {
      authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'content-type': 'application/json' }),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { ...proc, url: file.url, pid: file.pid, token, api, stop: () => stop(proc) };
}

export async function stop(proc) {
  if (proc.child.exitCode === null && proc.child.signalCode === null) proc.child.kill('SIGKILL');
  await proc.exited;
}

// Reads an event stream as text; chunks keeps each received chunk for the flush checks.
export function openStream(url, token) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${url}/api/events`, { headers: { authorization: `Bearer ${token}` } }, (res) => {
      const stream = { res, text: '', chunks: [], ended: false };
      res.setEncoding('utf8');
      res.on('data', (d) => { stream.text += d; stream.chunks.push(d); });
      res.on('end', () => { stream.ended = true; });
      res.on('error', () => { stream.ended = true; });
      stream.close = () => req.destroy();
      stream.events = () => [...stream.text.matchAll(/event: state\ndata: (.*)\n\n/g)].map((m) => JSON.parse(m[1]));
      stream.waitForEvents = (n) => waitFor(() => stream.events().length >= n && stream.events(), `${n} state events`);
      resolve(stream);
    });
    req.on('error', reject);
  });
}
