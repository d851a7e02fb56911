// Processes the browser tests start: each listens on a free loopback port, says so on
// standard output as "listening on 127.0.0.1:PORT", and stops by itself when its standard
// input reaches its end.
import { spawn } from 'node:child_process';

const kStartLimitMs = 20_000;
const kStopLimitMs = 5_000;

const kProxyVariables = ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY',
  'all_proxy', 'NO_PROXY', 'no_proxy'];

// This process's environment less any proxy of the machine's, plus `extra`.
export function environmentWithoutProxies(extra = {}) {
  const environment = { ...process.env };
  for (const name of kProxyVariables) delete environment[name];
  return { ...environment, ...extra };
}

export class ListeningProcess {
  #child;
  #exited;
  errorOutput = '';

  constructor({ command, arguments: args, environment }) {
    this.command = command;
    this.arguments = args;
    this.environment = environment;
  }

  async start() {
    // Standard input stays open: the process stops by itself when this one is gone.
    this.#child = spawn(this.command, this.arguments, {
      env: this.environment,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.#exited = new Promise((resolve) => this.#child.once('exit', resolve));
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (text) => { this.errorOutput += text; });
    this.#child.stdout.setEncoding('utf8');

    const port = await new Promise((resolve, reject) => {
      let output = '';
      const timer = setTimeout(() => reject(new Error(
        `${this.command} did not start in ${kStartLimitMs} ms: ${this.errorOutput}`)),
      kStartLimitMs);
      this.#child.once('error', (error) => { clearTimeout(timer); reject(error); });
      this.#child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`${this.command} exited with ${code}: ${this.errorOutput}`));
      });
      this.#child.stdout.on('data', (text) => {
        output += text;
        const match = /listening on 127\.0\.0\.1:(\d+)\n/.exec(output);
        if (match) { clearTimeout(timer); resolve(Number(match[1])); }
      });
    });
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    return this;
  }

  async stop() {
    if (!this.#child || this.#child.exitCode !== null || this.#child.signalCode !== null) return;
    this.#child.kill('SIGTERM');
    const timer = setTimeout(() => this.#child.kill('SIGKILL'), kStopLimitMs);
    await this.#exited;
    clearTimeout(timer);
  }
}

// The service under test. Its validation requests reach the CAS host through the tunnel
// at `tunnelUrl`.
export class ServiceProcess extends ListeningProcess {
  constructor({ binary, casBaseUrl, caFile, tunnelUrl }) {
    super({
      command: binary,
      arguments: ['127.0.0.1:0', casBaseUrl, caFile],
      environment: environmentWithoutProxies({ HTTPS_PROXY: tunnelUrl }),
    });
  }
}
