// Where the built module is, for the tests: VESKLER_MODULE names it, else the
// default build output.
'use strict';

const path = require('node:path');

module.exports = {
  modulePath: process.env.VESKLER_MODULE || path.join(__dirname, '..', '..', '..', 'build', 'veskler.node'),
};
