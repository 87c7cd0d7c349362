#!/usr/bin/env node
// A small MCP server over stdio whose misbehaviour is chosen by its first argument, for the
// cases the real servers never show:
//   instant     answers at once; ends when its input ends
//   silent      reads everything, answers nothing
//   crash       answers the handshake and tools/list, dies (exit 3) on tools/call
//   chatty      before answering initialize it sends a non-JSON line, a notification, a
//               roots/list request and a ping, and remembers our answers; the tool
//               "answers" returns them
//   paged       tools/list in three pages, with a notification between answers
//   old         answers initialize with a protocol version nobody supports
//   stubborn    like instant, but ignores the end of its input and SIGTERM
//   hang        answers everything but tools/call
//   denied      tools/call answers with a JSON-RPC error that mentions access
import readline from 'node:readline';

const mode = process.argv[2] ?? 'instant';
const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const tool = (name) => ({
  name,
  description: `The ${name} tool`,
  inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
});

const pages = {
  undefined: { tools: [tool('a1'), tool('a2')], nextCursor: 'page-2' },
  'page-2': { tools: [tool('b1')], nextCursor: 'page-3' },
  'page-3': { tools: [tool('c1'), tool('c2')] },
};
const clientAnswers = {};
let pendingInitialize = null;

if (mode === 'stubborn') process.on('SIGTERM', () => {});
process.stderr.write(`scripted server (${mode}) ready\n`);

function answerInitialize(request) {
  const version = mode === 'old' ? '1999-01-01' : request.params.protocolVersion;
  send({
    jsonrpc: '2.0',
    id: request.id,
    result: {
      protocolVersion: version,
      capabilities: { tools: {} },
      serverInfo: { name: `scripted-${mode}`, version: '0.0.1' },
    },
  });
}

function onRequest(request) {
  switch (request.method) {
    case 'initialize':
      if (mode === 'chatty') {
        pendingInitialize = request;
        process.stdout.write('this line is not JSON\n');
        send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hi' } });
        send({ jsonrpc: '2.0', id: 'roots-1', method: 'roots/list' });
        send({ jsonrpc: '2.0', id: 7, method: 'ping' });
        return;
      }
      return answerInitialize(request);
    case 'tools/list': {
      if (mode === 'paged') {
        send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
        return send({ jsonrpc: '2.0', id: request.id, result: pages[request.params?.cursor] });
      }
      return send({ jsonrpc: '2.0', id: request.id, result: { tools: [tool('echo'), tool('answers')] } });
    }
    case 'tools/call': {
      if (mode === 'crash') {
        process.stderr.write('crashing on purpose\n');
        process.exit(3);
      }
      if (mode === 'hang') return;
      if (mode === 'denied') {
        return send({ jsonrpc: '2.0', id: request.id, error: { code: -32603, message: 'Access denied - path outside allowed directories' } });
      }
      const text = request.params.name === 'answers'
        ? JSON.stringify(clientAnswers)
        : String(request.params.arguments?.text ?? '');
      return send({ jsonrpc: '2.0', id: request.id, result: { content: [{ type: 'text', text }], isError: false } });
    }
    default:
      return send({ jsonrpc: '2.0', id: request.id, error: { code: -32601, message: 'Method not found' } });
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (mode === 'silent') return;
  const message = JSON.parse(line);
  if (message.method !== undefined) {
    if (message.id !== undefined) onRequest(message);
    return;  // notifications need no answer
  }
  // An answer to one of our requests.
  clientAnswers[String(message.id)] = message.error ?? message.result;
  if (pendingInitialize && clientAnswers['roots-1'] && clientAnswers['7']) {
    answerInitialize(pendingInitialize);
    pendingInitialize = null;
  }
});
lines.on('close', () => {
  if (mode !== 'stubborn') process.exit(0);
});
if (mode === 'stubborn') setInterval(() => {}, 1000);
