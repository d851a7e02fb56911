// The Windows build run under Wine, as a person would run it: the scenarios of the
// binary's black-box tests, one ticket sign-in against the fake CAS server over HTTPS,
// whose test CA the binary is told to trust through SSL_CERT_FILE, and the admin listener's
// readiness and metrics. The binary was built with this CAS base URL (scripts/test-windows).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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

async function until(condition, what) {
  const deadline = Date.now() + kStartLimitMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`${what} within ${kStartLimitMs / 1000} s`);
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
      if (code === 'running') second.child.kill();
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
} finally {
  service.child.kill();
  await Promise.race([service.exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
  await cas.close();
  rmSync(folder, { recursive: true, force: true });
}

if (service.stderr.split('\n').length > 2) console.log(`standard error:\n${service.stderr}`);
console.log(`wine: ${results.passed} passed, ${results.failed} failed`);
process.exitCode = results.failed === 0 ? 0 : 1;
