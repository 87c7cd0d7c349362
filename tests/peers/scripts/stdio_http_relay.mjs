#!/usr/bin/env node
// Stands in as a stdio MCP server and relays to an MCP server over streamable HTTP, so a
// stdio client can face a test suite that only speaks HTTP.
//   node stdio_http_relay.mjs <url>
// Each line on stdin is POSTed as it comes (in order: the next POST starts once the previous
// one's headers have arrived, so an answer still streaming never blocks the client's replies).
// JSON answers and every message of an event-stream answer go to stdout, one per line. The
// session id and the negotiated protocol version are sent back as headers once known. When
// stdin ends, an open session is deleted and the relay exits.
import readline from 'node:readline';

const url = process.argv[2];
if (!url) {
  process.stderr.write('usage: stdio_http_relay.mjs <url>\n');
  process.exit(2);
}
let sessionId;
let protocolVersion;
let queue = Promise.resolve();
const streams = new Set();

const write = (message) => {
  if (message.result?.protocolVersion) protocolVersion = message.result.protocolVersion;
  process.stdout.write(JSON.stringify(message) + '\n');
};

function headers() {
  const h = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  if (sessionId) h['mcp-session-id'] = sessionId;
  if (protocolVersion) h['mcp-protocol-version'] = protocolVersion;
  return h;
}

async function readEvents(body) {
  const decoder = new TextDecoder();
  let buffer = '';
  let data = [];
  for await (const chunk of body) {
    buffer += decoder.decode(chunk, { stream: true });
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline).replace(/\r$/, '');
      buffer = buffer.slice(newline + 1);
      if (line === '') {
        if (data.length) {
          const text = data.join('\n');
          data = [];
          try { write(JSON.parse(text)); } catch { /* a priming event carries no message */ }
        }
      } else if (line.startsWith('data:')) {
        data.push(line.slice(5).replace(/^ /, ''));
      }
    }
  }
}

async function relay(line) {
  let message;
  try { message = JSON.parse(line); } catch { return; }
  const isRequest = message.method !== undefined && message.id !== undefined;
  const response = await fetch(url, { method: 'POST', headers: headers(), body: line });
  sessionId = response.headers.get('mcp-session-id') ?? sessionId;
  const type = response.headers.get('content-type') ?? '';
  const done = (async () => {
    if (type.includes('text/event-stream')) return readEvents(response.body);
    const text = await response.text();
    // Only requests get answers; whatever comes back for a notification or reply is dropped.
    if (!isRequest) return;
    if (!response.ok && !text) {
      return write({ jsonrpc: '2.0', id: message.id, error: { code: -32000, message: `HTTP ${response.status}` } });
    }
    try { write(JSON.parse(text)); } catch {
      write({ jsonrpc: '2.0', id: message.id, error: { code: -32000, message: `HTTP ${response.status}: ${text}` } });
    }
  })().catch((error) => process.stderr.write(`relay: ${error}\n`));
  streams.add(done);
  done.finally(() => streams.delete(done));
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  queue = queue.then(() => relay(line)).catch((error) => process.stderr.write(`relay: ${error}\n`));
});
lines.on('close', async () => {
  await queue;
  await Promise.race([Promise.all(streams), new Promise((r) => setTimeout(r, 1000))]);
  if (sessionId) {
    await fetch(url, { method: 'DELETE', headers: headers() }).catch(() => {});
  }
  process.exit(0);
});
