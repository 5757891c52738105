// The package entry: the native module that `npm install` built
// (build/Release), or the one a checkout's own build made (build/).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const candidates = [
  path.join(__dirname, 'build', 'Release', 'veskler.node'),
  path.join(__dirname, 'build', 'veskler.node'),
];
const built = candidates.find((candidate) => fs.existsSync(candidate));
if (!built) {
  throw new Error(
    `veskler: the native module is not built (looked for ${candidates.join(' and ')}); ` +
      'run npm rebuild veskler in the project that installed it (npm install --ignore-scripts does not build it), ' +
      'or scripts/mask-sample.sh in a checkout',
  );
}

module.exports = require(built);
