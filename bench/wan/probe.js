// A bare TCP stream over the emulated link, to measure what one connection
// (or a few side by side) carries there, apart from any S3 server or client.
//
//   node probe.js serve <address> <MiB per connection>
//       listens on a free port, prints it, and sends that many MiB of zeros
//       to every connection it accepts
//   node probe.js fetch <address> <port> <connections>
//       opens the connections at once, reads each to its end and prints
//       "<bytes> <seconds>" for all of them together
'use strict';
const net = require('net');

const [mode, address, ...rest] = process.argv.slice(2);
if (mode === 'serve') {
  const mib = Number(rest[0]);
  const block = Buffer.alloc(1 << 20);
  const server = net.createServer(socket => {
    let left = mib;
    const pump = () => {
      while (left > 0) {
        left--;
        if (!socket.write(block)) {
          socket.once('drain', pump);
          return;
        }
      }
      socket.end();
    };
    socket.on('error', () => socket.destroy());
    pump();
  });
  server.listen(0, address, () => console.log(server.address().port));
} else if (mode === 'fetch') {
  const [port, connections] = rest.map(Number);
  const start = process.hrtime.bigint();
  let bytes = 0;
  let open = connections;
  for (let i = 0; i < connections; i++) {
    const socket = net.connect(port, address);
    socket.on('data', chunk => { bytes += chunk.length; });
    socket.on('error', err => { console.error(err.message); process.exit(1); });
    socket.on('end', () => {
      if (--open === 0) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        console.log(`${bytes} ${seconds.toFixed(3)}`);
      }
    });
  }
} else {
  console.error('usage: probe.js serve <address> <MiB> | fetch <address> <port> <connections>');
  process.exit(2);
}
