// histview: paged, filtered access to job and request histories over ODBC.
// Everything a viewer uses: the history view and its filters, the record view base, the
// configuration components and the platform stand-ins (strings, arrays, events, message window).
#pragma once

#include "histview/filters/FilterState.h"
#include "histview/filters/JobFilter.h"
#include "histview/filters/ReqFilter.h"
#include "histview/job_view/CJobAbstraction.h"
#include "histview/job_view/HistorySchema.h"
#include "histview/outside/Blowfish.h"
#include "histview/outside/CMsgCodeTranslator.h"
#include "histview/outside/ScPlugin.h"
#include "histview/platform/collections.h"
#include "histview/platform/events.h"
#include "histview/platform/strings.h"
#include "histview/platform/types.h"
#include "histview/platform/window.h"
#include "histview/view_base/CAbstraction.h"
#include "histview/view_base/CRecord.h"
