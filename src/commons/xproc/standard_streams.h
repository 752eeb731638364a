#pragma once

namespace tarvelo::xproc {

// Opens the null device on any of the descriptors 0, 1 and 2 that the process was started
// without. Called first thing at start: otherwise the next socket or file opened lands there,
// where a write meant for a standard stream would reach it, and a child given that descriptor
// as a standard stream could lose it.
void FillStandardStreams();

}  // namespace tarvelo::xproc
