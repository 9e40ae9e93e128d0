/*
 * Tests the program's path by substring and wraps a failure's text in one of two fixed hints,
 * without touching the file system; choosing the hint is left to the caller.
 */
#include "update/folder_hint.h"

namespace tw {

// The slashes make only a whole folder name match: "/AppTranslocation2/" does not.
bool runsTranslocated(const std::string& exe) { return exe.find("/AppTranslocation/") != std::string::npos; }

// An empty cause text still leaves "()" at the end.
Error translocatedError(const Error& cause) {
  return Error{
      "launcher: la mise à jour de l'application ne peut pas s'installer, car macOS l'ouvre depuis une copie en "
      "lecture seule. Placez l'application dans le dossier Applications, puis ouvrez-la depuis ce dossier. (" +
      cause.text + ")"};
}

Error unwritableFolderError(const Error& cause) {
  return Error{
      "launcher: la mise à jour de l'application ne peut pas s'installer, car son dossier n'est pas modifiable "
      "pour cet utilisateur. Demandez à un administrateur de l'ouvrir une fois pour l'installer, ou placez "
      "l'application dans un dossier qui vous appartient. (" +
      cause.text + ")"};
}

}  // namespace tw
