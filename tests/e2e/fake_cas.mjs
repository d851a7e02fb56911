// A CAS server for the browser tests, over HTTPS: a login page with a form for the user
// name, a logout page, ticket validation for the tickets it issued, and logout notices
// that it posts to a service on request. It records what it issued and validated.
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

const kCasNamespace = 'http://www.yale.edu/tp/cas';
const kBodyLimit = 64 * 1024;

function escapeMarkup(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeMarkup(title)}</title>
<style>
  body { font-family: sans-serif; background: #eef1f5; margin: 0; }
  main { max-width: 26rem; margin: 4rem auto; background: #fff; padding: 2rem;
         border-radius: .5rem; box-shadow: 0 1px 4px #0002; }
  h1 { font-size: 1.4rem; margin-top: 0; }
  label, input, button { display: block; width: 100%; box-sizing: border-box; }
  input { margin: .3rem 0 1rem; padding: .5rem; font-size: 1rem; }
  button { padding: .6rem; font-size: 1rem; background: #1f5fbf; color: #fff; border: 0; }
  .error { color: #b00020; }
  .service { color: #555; font-size: .85rem; word-break: break-all; }
</style></head>
<body><main>${body}</main></body></html>
`;
}

function loginPage(service, error) {
  return page('CAS – Sign in', `
<h1>Central Authentication Service</h1>
<p class="service">Signing in to ${escapeMarkup(service)}</p>
${error ? `<p class="error">${escapeMarkup(error)}</p>` : ''}
<form method="post" action="/cas/login">
  <input type="hidden" name="service" value="${escapeMarkup(service)}">
  <label for="username">User name</label>
  <input id="username" name="username" autocomplete="off" autofocus>
  <button type="submit">Sign in</button>
</form>`);
}

const logoutPage = page('CAS – Signed out', `
<h1>Central Authentication Service</h1>
<p id="signed-out">You have been signed out of the Central Authentication Service.</p>`);

function validationAnswer(user) {
  if (user === null) {
    return `<cas:serviceResponse xmlns:cas="${kCasNamespace}">
  <cas:authenticationFailure code="INVALID_TICKET">ticket not recognised</cas:authenticationFailure>
</cas:serviceResponse>
`;
  }
  return `<cas:serviceResponse xmlns:cas="${kCasNamespace}">
  <cas:authenticationSuccess>
    <cas:user>${escapeMarkup(user)}</cas:user>
  </cas:authenticationSuccess>
</cas:serviceResponse>
`;
}

function logoutRequestDocument(ticket) {
  const id = `LR-${randomBytes(8).toString('hex')}`;
  return `<samlp:LogoutRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ` +
    `xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="${id}" Version="2.0" ` +
    `IssueInstant="${new Date().toISOString()}">` +
    `<saml:NameID>@NOT_USED@</saml:NameID>` +
    `<samlp:SessionIndex>${escapeMarkup(ticket)}</samlp:SessionIndex>` +
    `</samlp:LogoutRequest>`;
}

// The service URL with the ticket added, as a CAS server sends the browser back.
export function withTicket(service, ticket) {
  return `${service}${service.includes('?') ? '&' : '?'}ticket=${encodeURIComponent(ticket)}`;
}

function readForm(request) {
  return new Promise((resolve) => {
    let body = '';
    let tooLong = false;
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
      if (body.length > kBodyLimit) tooLong = true;
    });
    request.on('end', () => resolve(tooLong ? new URLSearchParams() : new URLSearchParams(body)));
    request.on('error', () => resolve(new URLSearchParams()));
  });
}

function send(response, status, type, body, headers = {}) {
  response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  response.end(body);
}

// POSTs a form to an http or https URL; the host names in `addresses` are looked up there.
function postForm(target, fields, { addresses = {}, ca } = {}) {
  const url = new URL(target);
  const body = new URLSearchParams(fields).toString();
  const transport = url.protocol === 'https:' ? https : http;
  const lookup = (host, options, callback) => {
    const address = addresses[host] ?? host;
    if (options.all) callback(null, [{ address, family: 4 }]);
    else callback(null, address, 4);
  };
  return new Promise((resolve, reject) => {
    const request = transport.request(url, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(body),
      },
      lookup,
      ca,
      timeout: 10_000,
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${target}`)));
    request.on('error', reject);
    request.end(body);
  });
}

export class FakeCas {
  #server;
  #nextTicket = 1;
  // ticket -> { service, user, validated }
  tickets = new Map();
  // every serviceValidate request: { service, ticket, user } (user null when refused)
  validations = [];

  constructor({ hostName, key, cert }) {
    this.hostName = hostName;
    this.#server = https.createServer({ key, cert }, (request, response) => {
      this.#route(request, response).catch(() => {
        if (!response.headersSent) send(response, 500, 'text/plain', 'fake CAS failed\n');
        else response.destroy();
      });
    });
  }

  // On a free port unless one is given (a binary with the CAS URL built in needs that one).
  async listen(port = 0) {
    await new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.#server.address().port;
    this.baseUrl = `https://${this.hostName}:${this.port}/cas`;
    return this;
  }

  async close() {
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  ticketsFor(user) {
    return [...this.tickets].filter(([, record]) => record.user === user).map(([t]) => t);
  }

  // Posts a single-logout notice for the ticket to the service it was issued for.
  async sendLogoutNotice(ticket, options) {
    const record = this.tickets.get(ticket);
    if (!record) throw new Error(`the fake CAS never issued ${ticket}`);
    return postForm(record.service, { logoutRequest: logoutRequestDocument(ticket) }, options);
  }

  async #route(request, response) {
    const url = new URL(request.url, this.baseUrl);
    const service = url.searchParams.get('service');
    if (url.pathname === '/cas/login' && request.method === 'GET') {
      if (!service) return send(response, 400, 'text/plain', 'no service\n');
      return send(response, 200, 'text/html; charset=utf-8', loginPage(service));
    }
    if (url.pathname === '/cas/login' && request.method === 'POST') {
      return this.#signIn(await readForm(request), response);
    }
    if (url.pathname === '/cas/logout') {
      return send(response, 200, 'text/html; charset=utf-8', logoutPage);
    }
    if (url.pathname === '/cas/serviceValidate' && request.method === 'GET') {
      return this.#validate(service, url.searchParams.get('ticket'), response);
    }
    return send(response, 404, 'text/plain', 'not found\n');
  }

  #signIn(form, response) {
    const service = form.get('service');
    const user = (form.get('username') ?? '').trim();
    if (!service) return send(response, 400, 'text/plain', 'no service\n');
    if (!user) {
      return send(response, 200, 'text/html; charset=utf-8',
        loginPage(service, 'Enter your user name.'));
    }
    const ticket = `ST-${this.#nextTicket++}-${randomBytes(12).toString('hex')}`;
    this.tickets.set(ticket, { service, user, validated: false });
    return send(response, 302, 'text/plain', '', { Location: withTicket(service, ticket) });
  }

  // A ticket is good once, and only for the exact service URL it was issued for.
  #validate(service, ticket, response) {
    const record = this.tickets.get(ticket);
    const good = record !== undefined && !record.validated && record.service === service;
    if (good) record.validated = true;
    const user = good ? record.user : null;
    this.validations.push({ service, ticket, user });
    return send(response, 200, 'text/xml; charset=utf-8', validationAnswer(user));
  }
}
