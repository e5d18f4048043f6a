// The causes that follow a message, in French: the platform the tool was
// designed for hands a localized description, and the systems the
// application targets are French.
#include <cerrno>
#include <string>

#include "media/ff.h"

namespace media::ff {

namespace {

// Takes a positive errno value and gives a string literal, so the caller frees nothing. Null means
// the value has no wording here, which lets cause fall back to the bare number.
const char* systemCause(int err) {
  switch (err) {
    case ENOSPC:
      return "plus de place sur le disque";
    case EDQUOT:
      return "quota de disque dépassé";
    case EROFS:
      return "système de fichiers en lecture seule";
    case EACCES:
    case EPERM:
      return "permission refusée";
    case ENOENT:
      return "fichier ou dossier introuvable";
    case ENOTDIR:
      return "un élément du chemin n'est pas un dossier";
    case EISDIR:
      return "c'est un dossier";
    case ENAMETOOLONG:
      return "nom trop long";
    case ELOOP:
      return "trop de liens symboliques";
    case EFBIG:
      return "fichier trop volumineux";
    case EIO:
      return "erreur d'entrée-sortie";
    case ENOMEM:
      return "mémoire insuffisante";
    case EMFILE:
    case ENFILE:
      return "trop de fichiers ouverts";
    // On Linux EWOULDBLOCK has this same value, so adding a case for it would be a duplicate label
    // and not compile.
    case EAGAIN:
      // What a refused thread gives, as well as a lock held elsewhere.
      return "ressources système insuffisantes";
    case EBUSY:
    case ETXTBSY:
      return "ressource occupée";
    case EEXIST:
      return "le fichier existe déjà";
    case EXDEV:
      return "lien entre systèmes de fichiers impossible";
    case EPIPE:
      return "le lecteur est parti";
    case EBADF:
      return "descripteur de fichier invalide";
    case EINVAL:
      return "argument invalide";
    // ENOTSUP is the same number on Linux and is covered here too.
    case EOPNOTSUPP:
      return "opération non prise en charge";
    case ENXIO:
    case ENODEV:
      return "périphérique absent";
    case EINTR:
      return "appel interrompu";
    default:
      return nullptr;
  }
}

// Matches FFmpeg's own codes, which are negative as they stand, so the code must come with its
// sign kept. A negated errno such as AVERROR(ENOSPC) matches none of them and gives null, which
// sends cause on to systemCause.
const char* mediaCause(int code) {
  switch (code) {
    case AVERROR_INVALIDDATA:
      return "données illisibles comme média";
    case AVERROR_EOF:
      return "fin de fichier inattendue";
    case AVERROR_DECODER_NOT_FOUND:
      return "aucun décodeur pour ce codec";
    case AVERROR_ENCODER_NOT_FOUND:
      return "encodeur absent";
    case AVERROR_DEMUXER_NOT_FOUND:
      return "format de fichier inconnu";
    case AVERROR_MUXER_NOT_FOUND:
      return "format de sortie absent";
    case AVERROR_PROTOCOL_NOT_FOUND:
      return "protocole non pris en charge";
    case AVERROR_STREAM_NOT_FOUND:
      return "piste introuvable";
    case AVERROR_OPTION_NOT_FOUND:
      return "option inconnue";
    case AVERROR_PATCHWELCOME:
      return "fonction non prise en charge";
    case AVERROR_EXIT:
      return "interrompu";
    case AVERROR_EXTERNAL:
      return "erreur d'une bibliothèque externe";
    case AVERROR_BUFFER_TOO_SMALL:
      return "tampon trop petit";
    case AVERROR_BUG:
    case AVERROR_BUG2:
      return "erreur interne";
    case AVERROR_UNKNOWN:
      return "erreur inconnue";
    default:
      return nullptr;
  }
}

}  // namespace

// Accepts an FFmpeg result or a plain errno value, told apart by sign. For -ENOSPC, mediaCause
// finds nothing, the sign is dropped and systemCause gives "plus de place sur le disque"; a
// positive ENOSPC reaches the same text directly.
std::string cause(int code) {
  // FFmpeg gives the system's errors negated, and codes of its own.
  const char* text = code < 0 ? mediaCause(code) : nullptr;
  // Runs only when the first table had no answer, since a media code with its sign dropped is no
  // errno value.
  if (!text) text = systemCause(code < 0 ? -code : code);
  if (text) return text;
  // The number keeps its original sign, so an unlisted FFmpeg code still differs from an errno
  // value. Zero also ends here, as "erreur n° 0".
  return "erreur n° " + std::to_string(code);
}

}  // namespace media::ff
