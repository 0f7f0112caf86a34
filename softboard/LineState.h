#pragma once

// A port's line as the board reports it.
enum class LineState { OnHook, Ringing, OffHook };
