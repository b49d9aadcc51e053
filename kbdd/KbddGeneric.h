// KbddGeneric: what the keyboard daemon asks of its platform: setting up
// the display side, and one poll of the display. The base does nothing.
#pragma once

class KbddGeneric {
  public:
    virtual ~KbddGeneric() = default;
    virtual void init_x_kbdd() {}
    virtual void checkKeyboard() {}
};
