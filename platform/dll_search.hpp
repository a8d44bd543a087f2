// Where a program's libraries come from. The agent, the tray and the set-up
// helper run with full rights, and the helper starts from an installer's
// temporary folder: a library planted beside a program under the name of a
// system library that is not one of Windows' KnownDLLs (bcrypt.dll,
// crypt32.dll, ...) would otherwise be loaded, since the loader looks in the
// program's own folder first. Those libraries are therefore never imported
// at start (the build delay-loads them, cmake/delay-import.cmake); each is
// loaded at its first use, from the system folder only.
#pragma once

namespace kavrel::platform {

// Limits the library search of this process to the system folder: the
// program's own folder, the working folder and PATH are no longer searched.
// Called first thing in main, before any library is loaded late. Windows
// only; elsewhere it does nothing. Never fails: on a Windows without the
// call, the delay-load hook still loads each late library from the system
// folder.
void restrict_library_search();

}  // namespace kavrel::platform
