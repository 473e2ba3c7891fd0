// The engine's utility library: one session object per device user that wraps the
// engine API into whole steps. A session opens its device (engine initialisation,
// discovery, pairing and calibration data, the initialisation loop, an optional
// firmware update), runs blocking captures with progress events and cancellation,
// drives the sensor's LED (with a thread of its own per session), runs enrolment,
// identification and verification, and joins them to storage and the template cache.
//
// Conventions of every operation:
// - Every operation answers a u32 status of the shared table (kroResult.h); a null
//   session answers 111 unless a line below says otherwise. Engine failures are
//   logged once and passed up unchanged.
// - A session is used from one thread (the caller's), except zelUtilStopCapture and
//   zelUtilSetCaptureCancel, which may come from any thread while a capture runs.
// - Blobs handed out (a completed enrolment's TUID, a template, an updated template,
//   the three blobs of a match result) belong to the caller: free pData with
//   PAL_MEM_FREE. Blobs passed in are copied where the session keeps them.
// - The capture callback runs on the thread that called the capture; the event it
//   receives is freed when it returns (copy what is needed).
#pragma once

#include "kroMatchRecords.h"
#include "kroResult.h"
#include "kroTypes.h"
#include "palUsb.h"
#include "zelApi.h"

// hZelSession: the utility session, opaque to callers.
typedef struct ZelUtilSession ZelUtilSession;

// ---- Session and device --------------------------------------------------------------

// Flags of zelUtilSessionOpen / zelUtilSessionOpenWithParam.
#define ZEL_UTIL_OPEN_NO_FW_UPDATE 0x1u  // skip the capability read and firmware update

// Close flag of zelUtilDeviceClose, handed to zelDeviceClose (the session close uses 1).
#define ZEL_UTIL_CLOSE_NOTIFY 1u

// Creates a session (state "initialising") and starts its LED handling unless the
// registry value "disableLed" is set (an LED failure is logged and ignored).
// 0; 112 null output; 602.
u32 zelUtilSessionInit(ZelUtilSession** phZelSession);
// Stops LED handling (the LED thread has ended when this returns), closes a device
// still open, frees the session. 0; 112 null session; 110 when the LED handling was
// off (disabled in the registry), with everything freed all the same.
u32 zelUtilSessionUninit(ZelUtilSession* hZelSession);
// Initialises the engine, opens the device (pDeviceId null: the sensor found by
// discovery), hands over pairing (parameter 101) and calibration data (105) when
// given (refusals are logged only), runs the initialisation loop and, unless flags
// bit 0 is set, the firmware update when the capability offers it. 0; 204 (device
// open and usable, the sensor wants pairing again); 104 a device is open already
// (nothing changed); 112 null session or open parameters; 118 no sensor; any other
// failure closes the device and uninitialises the engine again.
u32 zelUtilSessionOpenWithParam(ZelUtilSession* hZelSession, u32 flags, const BlobData* pDeviceId,
                                const BlobData* pPairingData, const BlobData* pCalibrationData,
                                const PalUsbDriverOpenParams* pParam);
// The same without open parameters (the driver's default road).
u32 zelUtilSessionOpen(ZelUtilSession* hZelSession, u32 flags, const BlobData* pDeviceId,
                       const BlobData* pPairingData, const BlobData* pCalibrationData);
// Closes the device (close flag 1) and uninitialises the engine; the close's failure
// is logged, the engine's uninitialise status returned. 112 null session.
u32 zelUtilSessionClose(ZelUtilSession* hZelSession);
// Engine initialisation and device open only (no initialisation loop). 0; 104 a
// device is open already; 112 null session or id; the engine's failure.
u32 zelUtilDeviceOpen(ZelUtilSession* hZelSession, const BlobData* pDeviceId);
u32 zelUtilDeviceOpenWithParam(ZelUtilSession* hZelSession, const BlobData* pDeviceId,
                               const PalUsbDriverOpenParams* pParam);
// Device close with closeFlag, then engine uninitialise; 111 null session.
u32 zelUtilDeviceClose(ZelUtilSession* hZelSession, u32 closeFlag);
// *phZelDevice = the open device, or null when none is open. 0; 112 null argument.
u32 zelUtilSessionGetDeviceHandle(ZelUtilSession* hZelSession, ZelDevice** phZelDevice);
// Runs the device initialisation loop again (after a sensor reset or malfunction).
// 0; 111 null session or no device; 119 unexpected action; 204; the engine's failure
// (a failed hard reset leaves the session in state "reset failed").
u32 zelUtilSessionDeviceReset(ZelUtilSession* hZelSession);
// zelGetParam / zelSetParam on the session's device; 111 null session.
u32 zelUtilGetParam(ZelUtilSession* hZelSession, u32 id, u32* pValue);
u32 zelUtilSetParam(ZelUtilSession* hZelSession, u32 id, u32 value);

// ---- Capture ---------------------------------------------------------------------------

// Flags of zelUtilCaptureImage, zelUtilFrameRead and zelUtilStartCapture.
#define ZEL_UTIL_CAPTURE_NO_IMAGE 0x1u   // no image metrics; sensor capture flags 0
#define ZEL_UTIL_CAPTURE_MODE_5 0x2u     // sensor capture flags 5, mode 1
#define ZEL_UTIL_CAPTURE_MODE_7 0x4u     // sensor capture flags 7, mode 1, option 1
#define ZEL_UTIL_CAPTURE_FLAG_8 0x8u     // adds 8 to the sensor capture flags (capture only)

// Event object handed to a capture callback; freed when the callback returns.
typedef struct ZelUtilEvent {
    u32 id;      // EVT_* below
    u32 status;  // the capture's status for 401 and 420, else 0
    u32 size;    // bytes at data
    u8* data;    // 401/420: u32 capture start tick, then ZelImageMetrics after a success
} ZelUtilEvent;

// Capture callback: runs on the capturing thread; answers 0 (the answer is not used).
// pEvent is null when the event could not be made.
typedef u32 (*ZelUtilCaptureCallback)(ZelUtilEvent* pEvent, void* pContext);

// Event ids raised by the library.
#define EVT_CAPTURE_STATUS_ARMED 101u            // capture started
#define EVT_CAPTURE_STATUS_FINGER_DETECTED 102u  // first step reporting a finger
#define EVT_CAPTURE_STATUS_FINGER_SETTLED 103u   // capture steps done
#define EVT_CAPTURE_STATUS_FINGER_REJECTED 108u  // a step asked for a restart
#define EVT_CAPTURE_STATUS_COMPLETED 401u        // zelUtilCaptureImage ends
#define EVT_CAPTURE_DISPATCH_EVENTS 419u         // a step answered action 4
#define EVT_FRAME_READ_COMPLETED 420u            // zelUtilFrameRead ends
// Event ids the console raises or names itself (never raised by this library).
#define EVT_DEVICE_STATE_UNAVAILABLE 2u
#define EVT_CAPTURE_STATUS_FINGER_REMOVED 104u
#define EVT_CAPTURE_STATUS_FINGER_ON_SENSOR 106u
#define EVT_EIV_STATUS_BAD_CAPTURE 201u
#define EVT_EIV_STATUS_ENROLL_PROGRESS 202u
#define EVT_EIV_STATUS_ENROLL_COMPLETED 402u
#define EVT_OPTICAL_WAIT_FOR_FINGER_DOWN 416u

// Size of the data of 401 and 420 after a successful capture, and otherwise.
#define ZEL_UTIL_EVENT_DATA_WITH_METRICS 28u
#define ZEL_UTIL_EVENT_DATA_TICK_ONLY 4u

// The caller's capture information (24 bytes): words 2 to 5 receive the image
// metrics' words 2 to 5 after a capture with image; words 0 and 1 are not written.
typedef struct ZelCaptureInfo {
    u32 reserved0;
    u32 reserved1;
    u32 imageQuality;
    u32 imageCoverage;
    u32 imageInfo1;
    u32 imageInfo2;
} ZelCaptureInfo;
static_assert(sizeof(ZelCaptureInfo) == 24, "ZelCaptureInfo is six words");

// One whole capture: arms the sensor, drives its steps, waits for the finger through
// the device callback (timeoutMs per wait; 0: the device's own wait, repeated), and
// finishes it (the image stays with the engine for the next add-image or match).
// pImage is not filled. Raises 101, 102, 103, 108, 419 and, always, 401 when a
// callback is given. 0; 103 cancelled (zelUtilStopCapture); 117 no finger within
// the caller's time-out; 119 unexpected action; 203 device gone; the failure of
// arming the callback or of an engine step.
u32 zelUtilCaptureImage(ZelUtilSession* hZelSession, u32 flags, ZelCaptureInfo* pCaptureInfo, BlobData* pImage,
                        u32 timeoutMs, ZelUtilCaptureCallback pCallback, void* pContext);
// From any thread: cancels the running capture (deviceGone 1: the device went away,
// the capture then ends with 203 instead of 103). 0; 111; 112 no device open.
u32 zelUtilStopCapture(ZelUtilSession* hZelSession, u32 deviceGone);
// From any thread: sets the cancel flag to value. 0; 111; 112 no device open.
u32 zelUtilSetCaptureCancel(ZelUtilSession* hZelSession, u32 value);
// Arms a capture (state "capturing"); raises 101 unless restart is set.
// 0; 111; the engine's failure.
u32 zelUtilStartCapture(ZelUtilSession* hZelSession, u32 flags, u32 restart, ZelUtilCaptureCallback pCallback,
                        void* pContext);
// Reads the image of a capture started by zelUtilStartCapture (a restart request of
// the sensor finishes and starts it again); raises 420. Leaves the capture running:
// call zelUtilFinishCapture. Statuses as zelUtilCaptureImage.
u32 zelUtilFrameRead(ZelUtilSession* hZelSession, u32 flags, ZelCaptureInfo* pCaptureInfo, BlobData* pImage,
                     u32 timeoutMs, ZelUtilCaptureCallback pCallback, void* pContext);
// Finishes the capture (image kept), clears the cancel flag, state "ready", raises
// 401 with the finish status. 0 or the finish failure; 111.
u32 zelUtilFinishCapture(ZelUtilSession* hZelSession, ZelUtilCaptureCallback pCallback, void* pContext);
// Waits for the device callback of the event type that belongs to fingerState (1 ->
// type 1; 2 -> 3; 3 -> 2; other -> 0). 0; 103; 117; 203; the arming failure; 111.
u32 zelUtilWaitForCbStatus(ZelUtilSession* hZelSession, u32 fingerState, u32 timeoutMs);
// No saved files here: 113 for file types 1 and 2, else 0; nothing written.
// 111; 112 null buffer.
u32 zelUtilGetLastSavedFilename(ZelUtilSession* hZelSession, char* pFilename, u32 fileType);
// Not served: 113.
u32 zelUtilTagEvent(ZelUtilSession* hZelSession, const char* pTag);

// ---- LED feedback ----------------------------------------------------------------------

// LED events (index into LedEventsConfig).
enum {
    ZEL_UTIL_LED_EVENT_OFF = 0,
    ZEL_UTIL_LED_EVENT_READY = 1,
    ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT = 2,
    ZEL_UTIL_LED_EVENT_ENROLL_REJECT = 3,
    ZEL_UTIL_LED_EVENT_IDENTIFY_ACCEPT = 4,
    ZEL_UTIL_LED_EVENT_IDENTIFY_REJECT = 5,
    ZEL_UTIL_LED_EVENT_COUNT = 6,
};

// The six LED configurations, sent to the sensor unchanged (little-endian): bytes 0-3
// the pattern's total duration in ms, then six steps of 20 bytes (u32 step duration,
// 65535 = lasting; 16 bytes of settings read by the sensor's firmware).
typedef struct LedEventsConfig {
    u8 entry[ZEL_UTIL_LED_EVENT_COUNT][ZEL_LED_CONFIG_SIZE];
} LedEventsConfig;
static_assert(sizeof(LedEventsConfig) == 744, "LedEventsConfig is six 124-byte entries");

// LED set-up and tear-down; session init and uninit call them (callers need not).
// Initialize: 0 (also when "disableLed" is set or LED handling runs already); 111;
// 601 or the platform's failure. UnInitialize: waits for the LED thread to end;
// 0; 110 when no LED handling ran; 111; the thread release failure.
u32 zelUtilLedInitialize(ZelUtilSession* hZelSession);
u32 zelUtilLedUnInitialize(ZelUtilSession* hZelSession);
// Shows LED event ledEvent. An accept/reject pattern still running is not cut off by
// the ready or off event (it is shown again for its remaining time; the ready
// pattern follows when a capture is running). 0 without sending when the LED is
// disabled; 111 null session, event >= 6 or no device open; the engine's failure.
u32 zelUtilSetLedEvent(ZelUtilSession* hZelSession, u8 ledEvent);
// Replace / read the session's table. 0; 111; 112 null table.
u32 zelUtilSetLedEventsConfig(ZelUtilSession* hZelSession, const LedEventsConfig* pConfig);
u32 zelUtilGetLedEventsConfig(ZelUtilSession* hZelSession, LedEventsConfig* pConfig);
// enable 1 switches the LED handling on, 0 off (then zelUtilSetLedEvent sends nothing).
// 0; 112 null session.
u32 zelUtilSetIndicator(ZelUtilSession* hZelSession, u32 enable);

// ---- Enrolment and identification ------------------------------------------------------

// Flags of zelUtilAuthImageToTemplates and zelUtilAuthImage.
#define ZEL_UTIL_AUTH_NO_SIDE_EFFECTS 0x1u  // no LED, no last-match or cached-identity update,
                                            // list order as stored

// Begins an enrolment (clears the cancel flag). 0; 104 one runs already; the
// engine's failure.
u32 zelUtilEnrollPrep(ZelUtilSession* hZelSession, const ZelEnrollParams* pParams);
// Adds the captured image; shows the accept or reject LED pattern. At completion
// (pStatus->state 2) pTuid (optional) receives the 16-byte TUID in a new buffer
// (caller frees). 0; 305 image rejected (enrolment goes on); 602; engine failures.
u32 zelUtilEnrollAddImage(ZelUtilSession* hZelSession, ZelEnrollStatus* pStatus, BlobData* pTuid);
// Records user id and sub-id (when given with data) for the enrolment and fetches its
// template into pTemplate (a new buffer; this engine keeps templates in the sensor,
// so {0, null}). 0; 111 null template blob; 602; engine failures.
u32 zelUtilEnrollGetTemplate(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pSubId,
                             BlobData* pTemplate);
// Ends the enrolment (a finish failure is logged only), clears the session's
// enrolment fields. The engine's zelAuthDataInvalidate status.
u32 zelUtilEnrollUnprep(ZelUtilSession* hZelSession);
// Prepares an authentication (clears the cancel flag). 0; 111.
u32 zelUtilAuthPrep(ZelUtilSession* hZelSession);
// Matches the captured image against count enrolments (count 0: every template in
// the sensor); shows the identify accept/reject pattern. On a match *pResult is
// filled and its three blobs pass to the caller. pAlgId: no algorithm id is served
// (logged only). 0 matched; 107 no match; 115 nothing to match (count 0); failures.
u32 zelUtilAuthImageToTemplates(ZelUtilSession* hZelSession, u32 flags, u32 count, ZelEnrollment* pEnrollments,
                                const u32* pAlgId, ZelMatchResult* pResult);
// After a match: the updated template in a new buffer, or length 0 (blob untouched)
// when there is none. 0; 602; the engine's failure.
u32 zelUtilAuthGetUpdatedTemplate(ZelUtilSession* hZelSession, BlobData* pTemplate);
// Ends the authentication: clears the last match (the cached last identity stays).
// authStatus is not used. The engine's zelAuthDataInvalidate status.
u32 zelUtilAuthUnPrep(ZelUtilSession* hZelSession, u32 authStatus);
// Database path (1 to 260 bytes, copied). 0; 111 bad length; 112 null session,
// blob or data; 602.
u32 zelUtilSetDbPath(ZelUtilSession* hZelSession, const BlobData* pDbPath);
// Copies the path into pDbPath's buffer (its length left as passed). 0; 112 null
// session, blob or no path set; 116 with the needed length in pDbPath->length.
u32 zelUtilGetDbPath(ZelUtilSession* hZelSession, BlobData* pDbPath);

// ---- Storage operations ----------------------------------------------------------------

// After a completing add-image: stores the enrolment {user id, sub-id, TUID} (storage
// opened and closed here). 0; the template, open or add failure (storage closed).
u32 zelUtilEnrollSaveTemplate(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pSubId);
// Identifies or verifies the captured image. No user id, sub-id or TUIDs: against
// every template in the sensor. Otherwise against the enrolments selected by user id,
// then TUID list (else sub-id), read from storage (the last identified enrolment first
// unless flags bit 0) or, when templates are cached, from the cached list. A match
// against the cached list that the engine refuses (202: the names disagree) empties
// the cached list and the engine's template cache, so that the next match reads
// storage. Storage is closed when this returns. 0 matched (*pResult filled, its blobs
// the caller's); 107 no match; 103 cancelled; 115 nothing selected; 112 null result;
// failures.
u32 zelUtilAuthImage(ZelUtilSession* hZelSession, u32 flags, const BlobData* pUserId, const BlobData* pTuidList,
                     u32 tuidCount, const BlobData* pSubId, const u32* pAlgId, ZelMatchResult* pResult);
// After a successful match: stores the updated template, if the match produced one.
// 0 (also without an update); 110 no database path; the storage failure.
u32 zelUtilAuthSaveUpdatedTemplate(ZelUtilSession* hZelSession);
// Reads the selected enrolments from storage into the session's cached list and hands
// the new ones to the engine's template cache in batches. 0; 115 nothing selected;
// the storage or engine failure (this engine's matcher refuses caching: 112, the
// session's list then stays filled until zelUtilClearCacheTemplates, or until a
// match against it is refused with 202).
u32 zelUtilCacheTemplates(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pTuidList,
                          u32 tuidCount, const BlobData* pSubId);
// Empties the engine's template cache, then the session's cached list. 0; the
// engine's failure (the list is kept).
u32 zelUtilClearCacheTemplates(ZelUtilSession* hZelSession);
// Runs the selected enrolments through the engine's TUID check; nothing is handed
// out. 0 (also when nothing is selected); the storage or engine failure.
u32 zelUtilCacheTuidList(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pTuidList,
                         u32 tuidCount, const BlobData* pSubId);
