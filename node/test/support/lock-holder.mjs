// A writer in its own process: holds the index named on the command line
// until the parent says 'release', then lets it go some 200 ms later.
import { Index } from 'vantrel';

const [file, dimensions] = [process.argv[2], Number(process.argv[3])];
const writer = new Index(file, { dimensions });

process.on('message', (message) => {
  if (message !== 'release') return;
  setTimeout(() => {
    writer.close();
    process.disconnect();
  }, 200);
});
process.send('locked');
