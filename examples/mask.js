// Masks the secrets in a text file and prints the masked text and the findings.
//
//   node examples/mask.js examples/sample.log

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const veskler = require(path.join(__dirname, '..'));

const file = process.argv[2];
if (!file) {
  console.error('usage: node examples/mask.js FILE');
  process.exit(2);
}

const { masked, secrets } = veskler.mask(fs.readFileSync(file, 'utf8'));
process.stdout.write(masked);
console.log(`\n${secrets.length} secret(s) found:`);
for (const { typeName, secretPos, maskPos } of secrets) {
  console.log(`  ${typeName} at byte ${secretPos.from} (${secretPos.len} bytes), masked ${maskPos.len} bytes from ${maskPos.from}`);
}
