// The Windows build run under Wine, as a person would run it: the scenarios of the
// binary's black-box tests, one ticket sign-in against the fake CAS server over HTTPS,
// whose test CA the binary is told to trust through SSL_CERT_FILE, and the admin listener's
// readiness and metrics; then the same binary as a service of Wine's service manager, started
// and stopped with sc. The binary was built with this CAS base URL (scripts/test-windows).
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { makeTestCertificates } from '../e2e/certificates.mjs';
import { FakeCas } from '../e2e/fake_cas.mjs';

const [wine, binary, casPort] = process.argv.slice(2);
const kService = 'http://127.0.0.1:8080';
const kTimestamp = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;
const kStartLimitMs = 60_000;

const results = { passed: 0, failed: 0 };
async function check(name, body) {
  try {
    await body();
    results.passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    results.failed += 1;
    console.log(`not ok - ${name}: ${error.message}`);
  }
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// One request, redirects not followed; the answer's status, headers and body. Over IPv4,
// where the fake CAS listens, whatever "localhost" also names.
function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  const transport = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const options = { method, headers, ca, family: 4, timeout: 30_000 };
    const outgoing = transport.request(url, options, (answer) => {
      let text = '';
      answer.setEncoding('utf8');
      answer.on('data', (chunk) => { text += chunk; });
      answer.on('end', () => resolve({ status: answer.statusCode, headers: answer.headers, body: text }));
    });
    outgoing.on('timeout', () => outgoing.destroy(new Error(`no answer from ${url}`)));
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

// greeter.exe under Wine, its standard error collected.
function startService(environment) {
  const child = spawn(wine, [binary], { env: { ...process.env, ...environment },
    stdio: ['ignore', 'ignore', 'pipe'] });
  const service = { child, stderr: '', exit: null };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { service.stderr += chunk; });
  service.exited = new Promise((resolve) => child.on('exit', (code) => {
    service.exit = code;
    resolve(code);
  }));
  return service;
}

// Ends an instance at once, if it still runs, and returns once it has gone: the check after it
// may need its port, which Wine frees only then.
async function end(instance) {
  if (instance.child.exitCode === null && instance.child.signalCode === null) {
    instance.child.kill('SIGKILL');
  }
  await instance.exited;
}

// `seen`, when given, tells what there was instead, for a failure to be read from CI's log.
async function until(condition, what, seen) {
  const deadline = Date.now() + kStartLimitMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const instead = seen ? `: ${await seen()}` : '';
  throw new Error(`${what} within ${kStartLimitMs / 1000} s${instead}`);
}

function sessionCookie(answer) {
  const cookie = (answer.headers['set-cookie'] ?? []).find((c) => c.startsWith('_cas_session='));
  return cookie?.split(';')[0];
}

const folder = mkdtempSync(path.join(os.tmpdir(), 'greeter-wine-'));
const certificates = makeTestCertificates(folder, ['localhost']);
const cas = await new FakeCas({ hostName: 'localhost', key: certificates.key,
  cert: certificates.certificateChain }).listen(Number(casPort));
// A port free now for the admin listener.
const adminPort = await new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
const kAdmin = `http://127.0.0.1:${adminPort}`;
// Wine's drive Z: is the host's root.
const service = startService({ SSL_CERT_FILE: `Z:${certificates.caFile.replaceAll('/', '\\')}`,
  GREETER_ADMIN_ADDRESS: `127.0.0.1:${adminPort}` });

try {
  await check('writes the start-up line', async () => {
    await until(() => service.stderr.includes('\n') || service.exit !== null, 'no start-up line');
    expect(new RegExp(`^${kTimestamp}listening on :8080\n`).test(service.stderr),
      `start-up line: ${JSON.stringify(service.stderr)}`);
  });

  await check('/healthz answers ok', async () => {
    await until(async () => (await request(`${kService}/healthz`).catch(() => null))?.body === 'ok',
      '/healthz did not answer ok');
  });

  await check('a second instance on the taken port gives the fatal line and exit status 1',
    async () => {
      const second = startService({});
      const code = await Promise.race([second.exited,
        new Promise((resolve) => setTimeout(() => resolve('running'), kStartLimitMs))]);
      if (code === 'running') await end(second);
      expect(code === 1, `exit status ${code}`);
      expect(new RegExp(`^${kTimestamp}listening on :8080\n${kTimestamp}listen tcp :8080: bind: .+\n$`)
        .test(second.stderr), `standard error: ${JSON.stringify(second.stderr)}`);
    });

  let cookie;
  let ticket;
  await check('a first visit is sent to the CAS login with a session cookie', async () => {
    const answer = await request(`${kService}/`);
    cookie = sessionCookie(answer);
    const login = `${cas.baseUrl}/login?service=${encodeURIComponent(`${kService}/`)}`;
    expect(answer.status === 302 && answer.headers.location === login,
      `${answer.status} to ${answer.headers.location}`);
    expect(cookie !== undefined, 'no _cas_session cookie');
  });

  await check('a ticket from the CAS login signs the browser in over HTTPS', async () => {
    const signIn = await request(`${cas.baseUrl}/login`, {
      method: 'POST', ca: readFileSync(certificates.caFile),
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ service: `${kService}/`, username: 'alice' }).toString(),
    });
    expect(signIn.status === 302, `CAS login answered ${signIn.status}`);
    ticket = new URL(signIn.headers.location).searchParams.get('ticket');
    let answer = await request(signIn.headers.location, { headers: { Cookie: cookie } });
    cookie = sessionCookie(answer) ?? cookie;
    if (answer.status === 302) {
      answer = await request(new URL(answer.headers.location, kService).href,
        { headers: { Cookie: cookie } });
    }
    expect(answer.status === 200 && answer.body.includes('hello, alice'),
      `${answer.status}: ${answer.body}`);
    expect(cas.validations.some((v) => v.ticket === ticket && v.user === 'alice'),
      'the fake CAS validated no such ticket');
  });

  await check('a logout notice for the ticket signs the browser out', async () => {
    const notice = await cas.sendLogoutNotice(ticket);
    expect(notice.status === 200, `notice answered ${notice.status}`);
    const answer = await request(`${kService}/`, { headers: { Cookie: cookie } });
    expect(answer.status === 302 && answer.headers.location.startsWith(`${cas.baseUrl}/login`),
      `${answer.status} to ${answer.headers.location}`);
  });

  await check('the admin listener is ready and counts what was served', async () => {
    const ready = await request(`${kAdmin}/ready`);
    expect(ready.status === 200 && ready.body === 'ready\n', `/ready: ${ready.status} ${ready.body}`);
    const metrics = await request(`${kAdmin}/metrics`);
    expect(metrics.status === 200, `/metrics answered ${metrics.status}`);
    for (const sample of ['greeter_validations_total{outcome="success"} 1',
      'greeter_logout_notices_total{outcome="removed"} 1']) {
      expect(metrics.body.split('\n').includes(sample), `no line ${sample}`);
    }
    const health = /^greeter_requests_total\{code="2xx",route="healthz"\} (\d+)$/m.exec(metrics.body);
    expect(health && Number(health[1]) >= 1, 'no /healthz counted');
  });

  // Wine turns SIGINT into the console's Ctrl-C. The checks after it need the port free, so
  // they start only once this process has ended.
  await check('Ctrl-C stops it: its stopping and stopped lines, exit status 0', async () => {
    service.child.kill('SIGINT');
    const code = await Promise.race([service.exited,
      new Promise((resolve) => setTimeout(() => resolve('running'), kStartLimitMs))]);
    expect(code === 0, `exit status ${code}`);
    expect(new RegExp(`\n${kTimestamp}stopping on Ctrl-C\n${kTimestamp}stopped\n$`)
      .test(service.stderr), `standard error: ${JSON.stringify(service.stderr)}`);
  });
} finally {
  await end(service);
  await cas.close();
  rmSync(folder, { recursive: true, force: true });
}

if (service.stderr.split('\n').length > 2) console.log(`standard error:\n${service.stderr}`);

// Wine's sc, its exit status and what it printed.
function sc(...args) {
  return new Promise((resolve) => {
    execFile(wine, ['sc', ...args], { timeout: kStartLimitMs }, (error, stdout) => {
      resolve({ code: error ? error.code ?? 'killed' : 0, out: stdout });
    });
  });
}
const state = async () => (await sc('query', 'greeter')).out.match(/STATE\s*:\s*\d+\s+(\w+)/)?.[1];
// A service has no console: its lines go to this file (C:\ProgramData\greeter\greeter.log).
const logFile = path.join(process.env.WINEPREFIX, 'drive_c', 'ProgramData', 'greeter',
  'greeter.log');
const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
rmSync(logFile, { force: true });

await sc('delete', 'greeter');  // one an interrupted run left
const created = await sc('create', 'greeter',
  'binPath=', `Z:${path.resolve(binary).replaceAll('/', '\\')}`);
try {
  await check('sc create registers it with the service manager', async () => {
    expect(created.code === 0, `sc create: ${created.code} ${created.out}`);
  });

  await check('a service that cannot serve stops with its exit status as a service-specific error',
    async () => {
      const holder = startService({});
      try {
        await until(async () => (await request(`${kService}/healthz`).catch(() => null))?.body === 'ok',
          'the console instance did not serve');
        const started = await sc('start', 'greeter');
        expect(started.code === 0, `sc start: ${started.code} ${started.out}`);
        await until(async () => (await state()) === 'STOPPED',
          'the service manager saw no STOPPED',
          async () => `state ${await state()}, log file ${JSON.stringify(log())}`);
        const query = (await sc('query', 'greeter')).out;
        // ERROR_SERVICE_SPECIFIC_ERROR, with the program's exit status.
        expect(/WIN32_EXIT_CODE\s*:\s*1066\b/.test(query) && /SERVICE_EXIT_CODE\s*:\s*1\b/.test(query),
          `sc query: ${query}`);
        expect(new RegExp(`^${kTimestamp}listening on :8080\n${kTimestamp}listen tcp :8080: bind: .+\n$`)
          .test(log()), `log file: ${JSON.stringify(log())}`);
      } finally {
        await end(holder);
        rmSync(logFile, { force: true });
      }
    });

  await check('sc start runs it as a service: running, serving, its lines in its log file',
    async () => {
      const started = await sc('start', 'greeter');
      expect(started.code === 0, `sc start: ${started.code} ${started.out}`);
      await until(async () => (await request(`${kService}/healthz`).catch(() => null))?.body === 'ok',
        '/healthz did not answer ok');
      await until(async () => (await state()) === 'RUNNING', 'the service manager saw no RUNNING');
      expect(new RegExp(`^${kTimestamp}listening on :8080\n$`).test(log()),
        `log file: ${JSON.stringify(log())}`);
    });

  await check('sc stop drains: stop pending while a request is half sent, which is answered; '
    + 'then stopped', async () => {
    const socket = net.connect(8080, '127.0.0.1');
    let answer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => { answer += chunk; });
    const closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    await new Promise((resolve) => socket.once('connect', resolve));
    socket.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n');
    const stopped = await sc('stop', 'greeter');
    expect(stopped.code === 0, `sc stop: ${stopped.code} ${stopped.out}`);
    await until(() => log().includes('stopping on service stop\n'), 'no stopping line');
    expect((await state()) === 'STOP_PENDING', `state ${await state()} while a request is under way`);
    socket.write('\r\n');
    await closed;
    expect(/^HTTP\/1\.1 200 /.test(answer) && /\r\nconnection: close\r\n/i.test(answer)
      && answer.endsWith('\r\n\r\nok'),
      `answer: ${JSON.stringify(answer)}`);
    await until(async () => (await state()) === 'STOPPED',
      'the service manager saw no STOPPED',
      async () => `state ${await state()}, log file ${JSON.stringify(log())}`);
    expect(new RegExp(`\n${kTimestamp}stopping on service stop\n${kTimestamp}stopped\n$`)
      .test(log()), `log file: ${JSON.stringify(log())}`);
    expect(await request(`${kService}/healthz`).then(() => false, () => true),
      'the port still answers');
  });
} finally {
  if ((await state()) === 'RUNNING') await sc('stop', 'greeter');
  await sc('delete', 'greeter');
}

console.log(`wine: ${results.passed} passed, ${results.failed} failed`);
process.exitCode = results.failed === 0 ? 0 : 1;
