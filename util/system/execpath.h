#pragma once

// The running executable's path and the program name derived from it, each
// read once per process.
//
//   const TString& name = ProgramNameInstance();   // "node" inside Node.js

#include "util/generic/string.h"

// Where the executable path came from and what it is.
struct TExecPath {
    // Reads the link; throws kexception "can't read link ..." when readlink fails.
    TExecPath();

    TString Path;
    TString Link;  // "/proc/self/exe"
};

// The process's executable path record, built on first use.
const TExecPath& ExecPathInstance();

// The executable path after its last '/'; empty when the path is empty.
const TString& ProgramNameInstance();

// The target of a symbolic link, read whole however long it is. Throws
// kexception "can't read link <link>, errno = N" when readlink fails.
TString ReadLinkWhole(const TString& link);
