#pragma once

// The folder dialog of the web root. The operator may type a folder that
// does not exist yet: on confirmation the dialog asks whether to make it,
// makes it, and only then closes with it chosen.

#include <QFileDialog>
#include <functional>

namespace cw {

class FolderBrowseDialog : public QFileDialog {
  Q_OBJECT

 public:
  FolderBrowseDialog(QWidget* parent, const QString& startFolder);

  // The folder confirmed, once the dialog closed with OK.
  QString ChosenFolder() const;

  // Asked before a missing folder is made; true makes it. By default a
  // question box; tests answer in its place.
  std::function<bool(const QString& folder)> ConfirmCreate;

 public slots:
  void accept() override;
};

}  // namespace cw
