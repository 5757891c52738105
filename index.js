// The package entry: the module built by scripts/test.sh or scripts/mask-sample.sh.
'use strict';

module.exports = require('./build/veskler.node');
