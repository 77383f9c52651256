// What the processor's graveyard holds: a file-backed object built off the audio thread, handed
// to it whole, and destroyed off it again.
#pragma once

namespace ryk::processor {

class Resource {
  public:
    virtual ~Resource() = default;
};

} // namespace ryk::processor
