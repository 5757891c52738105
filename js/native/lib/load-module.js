// Loads the built module for the tests (see load-module-path.js).
'use strict';

const { modulePath } = require('./load-module-path');

module.exports = { modulePath, veskler: require(modulePath) };
