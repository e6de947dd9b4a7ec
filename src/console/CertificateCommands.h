#pragma once

// The certificate actions of the command line (--make-cert, --trust-cert,
// --untrust-cert, --cert-status), the same for both programs: each does its
// work, prints what it did and ends the program without serving.

#include <cstdio>
#include <ctime>
#include <string>

#include "console/ServeOptions.h"

namespace cw {

// The exit status: ExitStopped (0) when it did what it was asked, else
// ExitStartFailed with the reason on err.
int RunCertificateAction(const ServeOptions& options, const std::string& programName,
                         std::FILE* out, std::FILE* err);

// "2027-01-17", in UTC.
std::string DateText(std::time_t when);

}  // namespace cw
