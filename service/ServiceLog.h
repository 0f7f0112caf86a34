#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcService)   // fxo.board.service: metrics, call records, notify, reload
