// Loads the built module for the tests: VESKLER_MODULE names it, else the
// default build output.
'use strict';

const path = require('node:path');

const modulePath = process.env.VESKLER_MODULE || path.join(__dirname, '..', '..', '..', 'build', 'veskler.node');

module.exports = { modulePath, veskler: require(modulePath) };
