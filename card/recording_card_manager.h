// card/recording_card_manager.h
// The recording card's manager: one per process, registered by the setup
// hook and shared by reference from then on. Its state arrives with the
// recording-card subsystem; until then it holds nothing.
#pragma once

namespace kavro::card {

class RecordingCardManager {};

}  // namespace kavro::card
