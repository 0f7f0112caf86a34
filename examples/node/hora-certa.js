#!/usr/bin/env node
// The time of day for every caller, through the software board's control API, with the `ws`
// package from npm: answers each call, says the time, and hangs up when it has been said.
//
//   npm ci && node hora-certa.js ws://127.0.0.1:8088/ TOKEN_FILE [CALLS]
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url = 'ws://127.0.0.1:8088/', tokenFile, calls = '0'] = process.argv.slice(2);
if (!tokenFile) {
  console.error('uso: node hora-certa.js URL ARQUIVO_DO_TOKEN [CHAMADAS]');
  process.exit(2);
}
const token = fs.readFileSync(tokenFile, 'utf8').split('\n')[0].trim();
const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } });
let next = 1;
let served = 0;
const send = (op, fields) => ws.send(JSON.stringify({ id: next++, op, ...fields }));

ws.on('open', () => console.log('hora certa pronta'));
ws.on('message', (data) => {
  const m = JSON.parse(data);
  if (m.event === undefined) {
    if (!m.ok) console.error(`recusado: ${m.code} ${m.text}`);
    return;
  }
  if (m.event === 'ring') {
    console.log(`porta ${m.port}: chamada de ${m.from}`);
    send('answer', { port: m.port });
    const now = new Date();
    const hhmm = `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}`;
    send('say', { port: m.port, kind: 'time', value: hhmm });
  } else if ((m.event === 'played' && m.reason !== 'hangup') || (m.event === 'ended' && m.by === 'far_end')) {
    send('hangup', { port: m.port });
    console.log(`porta ${m.port}: ${m.event === 'played' ? 'hora dita' : 'o chamador desligou'}`);
    if (++served === Number(calls)) ws.close();
  }
});
ws.on('unexpected-response', (req, res) => {
  console.error(`a API recusou: HTTP ${res.statusCode}`);
  process.exit(1);
});
ws.on('error', (e) => {
  console.error(`hora-certa.js: ${e.message}`);
  process.exit(1);
});
