// A reader in its own process: opens the index named on the command line and
// answers the parent's questions over the IPC channel.
import { Index } from 'vantrel';

const [file, dimensions] = [process.argv[2], Number(process.argv[3])];
const reader = new Index(file, { dimensions, readOnly: true });

function attempt(call) {
  try {
    call();
    return 'no error';
  } catch (error) {
    return `${error.name} ${error.code}`;
  }
}

process.on('message', ({ query, ids }) => {
  const nearest = reader.search(query, 1);
  process.send({
    size: reader.size,
    deletedCount: reader.deletedCount,
    has: ids.map((id) => reader.has(BigInt(id))),
    nearest: nearest.ids.length ? String(nearest.ids[0]) : null,
    distance: nearest.distances[0] ?? null,
    add: attempt(() => reader.add(query)),
    writer: attempt(() => new Index(file, { dimensions }).close()),
  });
});
process.on('disconnect', () => reader.close());
process.send('ready');
