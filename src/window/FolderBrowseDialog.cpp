#include "window/FolderBrowseDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace cw {

FolderBrowseDialog::FolderBrowseDialog(QWidget* parent, const QString& startFolder)
    : QFileDialog(parent, QStringLiteral("Web Root Folder")) {
  setObjectName(QStringLiteral("dlgBrowseFolder"));
  // The toolkit's own dialog on every desktop: a platform dialog would not
  // let the missing-folder question below come first.
  setOption(QFileDialog::DontUseNativeDialog);
  setOption(QFileDialog::ShowDirsOnly);
  setFileMode(QFileDialog::Directory);
  setAcceptMode(QFileDialog::AcceptOpen);
  setLabelText(QFileDialog::Accept, QStringLiteral("OK"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const QFileInfo start(startFolder);
  if (start.isDir()) {
    setDirectory(start.absoluteFilePath());
  } else {
    setDirectory(start.absolutePath());
    selectFile(startFolder);
  }
  ConfirmCreate = [this](const QString& folder) {
    return QMessageBox::question(this, QStringLiteral("Create Folder"),
                                 QStringLiteral("The folder %1 does not exist.\nCreate it?")
                                     .arg(QDir::toNativeSeparators(folder)),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
  };
}

QString FolderBrowseDialog::ChosenFolder() const {
  const QStringList chosen = selectedFiles();
  return chosen.isEmpty() ? QString() : QDir::cleanPath(chosen.first());
}

void FolderBrowseDialog::accept() {
  const QString folder = ChosenFolder();
  if (!folder.isEmpty() && !QFileInfo::exists(folder)) {
    if (!ConfirmCreate || !ConfirmCreate(folder)) return;
    if (!QDir().mkpath(folder)) {
      QMessageBox::warning(
          this, QStringLiteral("Create Folder"),
          QStringLiteral("The folder %1 could not be made.").arg(QDir::toNativeSeparators(folder)));
      return;
    }
  }
  QFileDialog::accept();
}

}  // namespace cw
