// Where the built modules are, for the tests: VESKLER_MODULE and
// VESKLER_SMALL_STRINGS_MODULE name them, else the default build outputs.
'use strict';

const path = require('node:path');

const build = path.join(__dirname, '..', '..', '..', 'build', 'Release');

module.exports = {
  modulePath: process.env.VESKLER_MODULE || path.join(build, 'veskler.node'),
  // The module built to make strings of at most 4096 bytes.
  smallStringsModulePath:
    process.env.VESKLER_SMALL_STRINGS_MODULE || path.join(build, 'js', 'native', 'lib', 'veskler-small-strings.node'),
};
