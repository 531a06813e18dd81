// A remote-console session with the rcon-srcds client (a Source RCON client from
// npm): authenticate, run each command, print one JSON line per step, then DONE.
//   node rcon_client.js <port> <password> [command...]
// The client reads each TCP read as exactly one packet; a small shim hands it
// one packet per read, so that two packets arriving together are not misread.
const RCON = require('rcon-srcds').default;

function splitPackets(socket) {
  const emit = socket.emit.bind(socket);
  let pending = Buffer.alloc(0);
  socket.emit = (event, ...args) => {
    if (event !== 'data') return emit(event, ...args);
    pending = Buffer.concat([pending, args[0]]);
    while (pending.length >= 4) {
      const size = pending.readInt32LE(0);
      if (pending.length < size + 4) break;
      const packet = pending.subarray(0, size + 4);
      pending = pending.subarray(size + 4);
      emit('data', packet);
    }
    return true;
  };
}

async function main() {
  const [port, password, ...commands] = process.argv.slice(2);
  const rcon = new RCON({ host: '127.0.0.1', port: Number(port), timeout: 5000, encoding: 'utf8', maxPacketSize: 0 });
  const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');
  try {
    await rcon.connect();
    splitPackets(rcon.connection);
    const closed = new Promise((resolve) => rcon.connection.once('close', () => resolve('closed')));
    const answer = rcon.authenticate(password).then(() => 'ok', (e) => 'failed: ' + e.message);
    // A locked-out address is closed at the door; a time limit keeps the script finite.
    const limit = new Promise((resolve) => setTimeout(() => resolve('timeout'), 20000));
    print({ auth: await Promise.race([answer, closed.then(() => 'closed'), limit]) });
    for (const command of commands) {
      const result = await Promise.race([rcon.execute(command).then((a) => ({ answer: a }), (e) => ({ error: e.message })), limit.then(() => ({ error: 'timeout' }))]);
      print({ command, ...result });
    }
  } catch (e) {
    print({ error: e.message });
  }
  process.stdout.write('DONE\n');
  try { rcon.connection.destroy(); } catch (e) {}
  process.exit(0);
}
main();
