// The two proxies of the browser tests.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

async function listenOnLoopback(server) {
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return server.address().port;
}

async function closeServer(server, sockets) {
  for (const socket of sockets) socket.destroy();
  server.closeAllConnections?.();
  await new Promise((resolve) => server.close(resolve));
}

// A CONNECT proxy that the service's validation client is pointed at through HTTPS_PROXY:
// it is how the service reaches the test's CAS host name without a change to the
// machine's name lookup. Tunnels only to the host:port pairs it was given.
export class ConnectTunnel {
  #server;
  #sockets = new Set();
  connects = [];

  // routes: { 'cas.example.test:12345': 12345 } (host:port -> loopback port)
  constructor(routes) {
    this.routes = routes;
    this.#server = http.createServer((request, response) => {
      response.writeHead(405, { Connection: 'close' }).end();
    });
    this.#server.on('connect', (request, client, head) => this.#tunnel(request, client, head));
  }

  async listen() {
    this.port = await listenOnLoopback(this.#server);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  close() { return closeServer(this.#server, this.#sockets); }

  #tunnel(request, client, head) {
    this.connects.push(request.url);
    this.#sockets.add(client);
    client.on('close', () => this.#sockets.delete(client));
    client.on('error', () => client.destroy());
    const port = this.routes[request.url];
    if (port === undefined) {
      client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const upstream = net.connect(port, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    this.#sockets.add(upstream);
    upstream.on('close', () => { this.#sockets.delete(upstream); client.destroy(); });
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
  }
}

// A TLS-terminating reverse proxy in front of a server (the service, or the real CAS
// server), as a deployment would put one: it tells the server the scheme and host the
// browser used through X-Forwarded-Proto and X-Forwarded-Host, and talks to it by its
// loopback address. It records every request target it forwarded; a request that
// `refuse(url)` picks gets a 404 of its own instead.
export class ForwardingProxy {
  #server;
  #sockets = new Set();
  forwarded = [];
  refused = [];

  constructor({ hostName, key, cert, servicePort, refuse = () => false }) {
    this.hostName = hostName;
    this.servicePort = servicePort;
    this.refuse = refuse;
    this.#server = https.createServer({ key, cert }, (request, response) =>
      this.#forward(request, response));
    this.#server.on('connection', (socket) => {
      this.#sockets.add(socket);
      socket.on('close', () => this.#sockets.delete(socket));
    });
  }

  async listen() {
    this.port = await listenOnLoopback(this.#server);
    this.origin = `https://${this.hostName}:${this.port}`;
    return this;
  }

  close() { return closeServer(this.#server, this.#sockets); }

  #forward(request, response) {
    if (this.refuse(new URL(request.url, this.origin))) {
      this.refused.push(request.url);
      request.resume();
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    const headers = { ...request.headers };
    headers.host = `127.0.0.1:${this.servicePort}`;
    headers['x-forwarded-proto'] = 'https';
    headers['x-forwarded-host'] = `${this.hostName}:${this.port}`;
    this.forwarded.push(request.url);
    const upstream = http.request({
      host: '127.0.0.1',
      port: this.servicePort,
      method: request.method,
      path: request.url,
      headers,
      timeout: 10_000,
    }, (answer) => {
      // Raw headers keep every Set-Cookie line as the service wrote it.
      response.writeHead(answer.statusCode, answer.rawHeaders);
      answer.pipe(response);
    });
    upstream.on('timeout', () => upstream.destroy());
    upstream.on('error', () => {
      if (!response.headersSent) response.writeHead(502, { 'Content-Type': 'text/plain' });
      response.end('bad gateway\n');
    });
    request.pipe(upstream);
  }
}
