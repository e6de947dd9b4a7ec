#include "console/CertificateCommands.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>

#include "console/CertificateStore.h"
#include "console/CertificateTrust.h"
#include "console/ConsoleModel.h"
#include "console/ProgramEntry.h"

namespace cw {

namespace {

void Say(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
}

int Make(ConsoleModel& model, const std::string& programName, const std::string& folderOption,
         std::FILE* out) {
  CertificateStore& store = model.Certificates();
  const bool hadAuthority = store.HasAuthority();
  const std::string folder = model.MakeCertificate();
  if (!hadAuthority)
    Say(out, "Made the local certificate authority in " + store.DataFolder() +
                 " (CAcert.pem; its key CAkey.pem is readable by you only).");
  const CertificateStatus status = store.Status(folder);
  Say(out, "Made a server certificate in " + folder + " for " + status.Names + ", valid until " +
               DateText(status.NotAfter) + ".");
  Say(out, "Browsers trust it after: " + programName + " --trust-cert" + folderOption);
  return ExitStopped;
}

int ShowStatus(const ConsoleModel& model, const CertificateStore& store, std::FILE* out) {
  const CertificateStatus status = store.Status(model.CertFolder());
  Say(out, "Certificate folder: " + status.Folder);
  if (!status.Present) {
    Say(out, "No usable certificate: " + status.Problem);
  } else {
    Say(out, "Names: " + status.Names);
    Say(out, "Valid until: " + DateText(status.NotAfter));
    Say(out, std::string("Authority: ") +
                 (status.FromKeptAuthority ? "the local authority kept in " + store.DataFolder()
                                           : "another authority (not the kept one)") +
                 ", SHA-256 " + status.AuthorityFingerprint);
  }
  const std::string authority = model.AuthorityFile();
  if (::access(authority.c_str(), R_OK) != 0) return ExitStopped;
  const CertificateTrust trust(UserHomeFolder());
  Say(out, "Trusted:");
  for (const auto& state : trust.Status(authority))
    Say(out, "  " + state.Store.Name + " (" + state.Store.Location +
                 "): " + (state.Note.empty() ? (state.Trusted ? "yes" : "no") : state.Note));
  return ExitStopped;
}

int ChangeTrust(const ConsoleModel& model, bool add, bool includeSystem,
                const std::string& programName, std::FILE* out, std::FILE* err) {
  const std::string authority = model.AuthorityFile();
  if (::access(authority.c_str(), R_OK) != 0) {
    std::fprintf(err, "%s: no certificate authority yet; make one with %s --make-cert\n",
                 programName.c_str(), programName.c_str());
    return ExitStartFailed;
  }
  const CertificateTrust trust(UserHomeFolder());
  Say(out, std::string(add ? "Trusting " : "Removing trust in ") + authority + ":");
  for (const auto& line :
       add ? trust.Trust(authority, includeSystem) : trust.Untrust(authority, includeSystem))
    Say(out, "  " + line);
  if (!trust.HaveCertutil()) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), CertutilInstallHint);
    return ExitStartFailed;
  }
  if (add) Say(out, "A browser that is running reads the change when it starts again.");
  return ExitStopped;
}

}  // namespace

std::string DateText(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%d", &parts) > 0 ? text : "";
}

int RunCertificateAction(const ServeOptions& options, const std::string& programName,
                         std::FILE* out, std::FILE* err) {
  try {
    ConsoleModel model;
    const bool folderGiven = options.Gave("--cert-folder");
    if (folderGiven) model.SetCertFolder(options.Settings.CertFolder);
    CertificateStore& store = model.Certificates();
    int status = ExitStopped;
    switch (options.CertAction) {
      case CertificateAction::Make:
        status =
            Make(model, programName,
                 folderGiven ? " --cert-folder '" + options.Settings.CertFolder + "'" : "", out);
        break;
      case CertificateAction::Trust:
      case CertificateAction::Untrust:
        status = ChangeTrust(model, options.CertAction == CertificateAction::Trust,
                             options.SystemStore, programName, out, err);
        break;
      case CertificateAction::Status:
      case CertificateAction::None:
        status = ShowStatus(model, store, out);
        break;
    }
    std::fflush(out);
    return status;
  } catch (const std::exception& error) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), error.what());
    return ExitStartFailed;
  }
}

}  // namespace cw
