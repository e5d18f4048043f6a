#include "proxy/proxy.h"

#include "media/write/output.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "main/tessivo.h"

namespace tessivo {

namespace {

void insert(media::Composition& c, media::Type type, const media::Track& source) {
  media::Part* part = c.add(type);
  if (!part) fail("copie impossible : piste de composition indisponible");
  media::Error err;
  if (!c.insert(*part, asset.duration, source, err)) fail("copie impossible : " + err.text);
  if (type == media::Type::video) part->transform = source.transform;
}

}  // namespace

std::optional<std::string> await(media::Export& session, std::FILE* out) {
  // The handler only signals, under the lock, so that nothing of this frame
  // is touched once the wait has seen it; the status is read here. The end
  // wakes the wait at once (a futex), not at its next look.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  session.start([&] {
    std::lock_guard lock(m);
    ended = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  bool lost = false;
  while (!cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return ended; })) {
    lock.unlock();
    if (!lost) {
      std::fprintf(out, "p=%.4f\n", double(session.progress()));
      // The reading program has gone (it closed its end): a cancel.
      if (std::ferror(out)) {
        lost = true;
        session.cancel();
      }
    }
    lock.lock();
  }
  lock.unlock();
  if (lost) return "écriture impossible : sortie standard";
  if (session.status() != media::Status::completed) {
    auto e = session.error();
    return "copie impossible : " + (e ? e->text : std::string("annulée"));
  }
  std::fputs("p=1\n", out);
  return std::nullopt;
}

void proxy(media::Output& out) {
  if (a.size() < 5) fail("usage : tessivo proxy <fichier> <piste|mix> <sortie.mp4>");
  if (!video) fail("aucune piste vidéo");
  media::Composition comp{&asset, {}};
  insert(comp, media::Type::video, *video);
  std::vector<const media::Track*> sound;
  if (a[3] == "mix") {
    // Here "mix" means the first audio track alone.
    if (!audio.empty()) sound.push_back(audio.front());
  } else {
    sound = pick(a[3]);
  }
  for (const media::Track* t : sound) insert(comp, media::Type::audio, *t);

  if (out.input) fail("copie impossible : la sortie est le fichier d'entrée");
  // The export writes a file of its own beside the output and puts it in
  // place once complete (media::OutputFile).
  auto session = media::exportSession(comp, out);
  if (!session) fail("copie de lecture non prise en charge pour ce fichier");
  auto message = await(*session, stdout);
  session.reset();  // its thread has ended: joined before the process ends
  if (message) fail(*message);
  delivered();
}

}  // namespace tessivo
