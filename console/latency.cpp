// Latency tables: the main menu's switch (which tables are wanted) and the tables
// printed after a capture (phase 1) or an authentication (phase 2) from the engine's
// latency records.
#include <cstring>

#include "engTest.h"

// Set by setUpLatencyProfiling: 1 once a choice line is accepted, 0 after "0" or the end of the
// input.
u32 bLatencyEnabled = 0;
// Entries 1 to 3 hold 1, 2 and 3 when the letters a, b and c are chosen; entries 0 and 4 stay 0.
// showLatencyProfiling walks all five and passes an entry's value as the table number.
u16 latencyOptions[5] = {0, 0, 0, 0, 0};

namespace {

// The capture record is copied into the start of a zeroed 124-byte buffer, so printLatencyTable
// can always copy 124 bytes (31 words).
const u32 kCaptureRecordSize = 32;
const u32 kAuthRecordSize = 124;
const u32 kAuthRecordWords = kAuthRecordSize / 4;

}  // namespace

u32 setUpLatencyProfiling(void) {
    for (;;) {
        // Options are cleared before each line, so a refused line leaves nothing behind for the
        // next one.
        palMemSet(latencyOptions, 0, sizeof(latencyOptions));
        // A line of at most 199 characters and its newline (which the reader drops).
        char line[200];
        const u32 status = readDataLine(line, sizeof(line), inputStream);
        if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
            // The end of the input: the tables stay off.
            bLatencyEnabled = 0;
            return KRO_RESULT_OK;
        }
        if (status != KRO_RESULT_OK) {
            // Too long: refused whole, and another line is read.
            CON_PRINT("Invalid input\n");
            continue;
        }
        // A CR that the end of the input left at the end of the last line goes as its
        // newline would.
        u32 length = palStrLen(line);
        // For example "ac\r" becomes "ac".
        if (length != 0 && line[length - 1] == '\r') line[--length] = '\0';
        const char* choice = trimBlanks(line);
        // Only a line that is exactly "0" once trimmed turns the tables off.
        if (strcmp(choice, "0") == 0) {
            bLatencyEnabled = 0;
            palMemSet(latencyOptions, 0, sizeof(latencyOptions));
            return KRO_RESULT_OK;
        }
        bool refused = false;
        // Each character is checked: "a c" sets entries 1 and 3, and repeats such as "aa" are
        // harmless. 'd' only prints its notice, so "d" alone, like an empty line, is accepted with
        // no table chosen. Any other character, as in "ax", clears the options and another line is
        // read.
        for (const char* p = choice; *p != '\0' && !refused; ++p) {
            switch (*p) {
                case 'a': latencyOptions[1] = 1; break;
                case 'b': latencyOptions[2] = 2; break;
                case 'c': latencyOptions[3] = 3; break;
                case 'd': CON_PRINT("\nThe Average Latency Profiling is not supported yet\n"); break;
                case ' ': break;
                default:
                    CON_PRINT("Invalid input\n");
                    palMemSet(latencyOptions, 0, sizeof(latencyOptions));
                    refused = true;
                    break;
            }
        }
        if (!refused) {
            bLatencyEnabled = 1;
            return KRO_RESULT_OK;
        }
    }
}

// pRecord must point to at least 124 bytes. Values up to 4 pass the check; table 1 prints the
// capture table, 2 the short authentication table, and any other passing value the detailed one.
u32 printLatencyTable(const void* pRecord, u32 table) {
    if (pRecord == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "pLatencyPrfAuthData param is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (table > 4) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "table param invalid (%d), should be in [%d, %d] range", table, 1,
                      4);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 w[kAuthRecordWords];
    // The copy lets the record be read as 32-bit words whatever the alignment of the caller's byte
    // buffer.
    palMemCpy(w, pRecord, sizeof(w));
    if (table == 1) {
        CON_PRINT("\n+------------------------------------------------------------------------------+\n"
                  "|                                 Image Capture                                |\n"
                  "+---------------+-------------------+------------+------------------+----------+\n"
                  "|               |  Data generation  |  Data read | Image processing |  Overall |\n"
                  "+---------------+-------------------+------------+------------------+----------+\n"
                  "|  Duration(ms) |          %8u |   %8u |         %8u | %8u |\n"
                  "+---------------+-------------------+------------+------------------+----------+\n\n",
                  w[2], w[3], w[4], w[1]);
    } else if (table == 2) {
        CON_PRINT("\n+-------------------------------------+-----------------------+\n"
                  "|         Authentication cycle        |          Duration(ms) |\n"
                  "+-------------------------------------+-----------------------+\n"
                  "|         Image capture               |             %8u  |\n"
                  "+-------------------------------------+-----------------------+\n"
                  "|         All templates unwrap        |             %8u  |\n"
                  "+-------------------------------------+-----------------------+\n"
                  "|         Matching                    |             %8u  |\n"
                  "+-------------------------------------+-----------------------+\n"
                  "|         SAP processing              |             %8u  |\n"
                  "+-------------------------------------+-----------------------+\n"
                  "|         Overall                     |             %8u  |\n"
                  "+-------------------------------------+-----------------------+\n\n",
                  w[1], w[9], w[10], w[24], w[0]);
    } else {
        u32 allMatch = 0;
        // Ten words, 14 through 23, are added with u32 wraparound: if each holds 5, the row shows
        // 50.
        for (u32 i = 14; i <= 23; ++i) allMatch += w[i];
        CON_PRINT("\n+------------------------------------------+------------------+\n"
                  "|         Authentication cycle             |    Duration(ms)  |\n"
                  "+------------------------------------------+------------------+\n"
                  "|                    |  Data generation    |        %8u  |\n"
                  "|   Image capture    |  Data read          |        %8u  |\n"
                  "|                    |  Image processing   |        %8u  |\n"
                  "|                    |  Overall            |        %8u  |\n"
                  "+------------------------------------------+------------------+\n"
                  "|   All templates unwrap                   |        %8u  |\n"
                  "+------------------------------------------+------------------+\n"
                  "|                    |  Feature extraction |        %8u  |\n"
                  "|   Matching         |  All templates match|        %8u  |\n"
                  "|                    |  Overall            |        %8u  |\n"
                  "+------------------------------------------+------------------+\n"
                  "|   SAP processing                         |        %8u  |\n"
                  "+------------------------------------------+------------------+\n"
                  "|   Overall                                |        %8u  |\n"
                  "+------------------------------------------+------------------+\n\n",
                  w[2], w[3], w[4], w[1], w[9], w[12], allMatch, w[10], w[24], w[0]);
    }
    return KRO_RESULT_OK;
}

// Phase 1 prints the capture table for option 1; phase 2 or 3 prints an authentication table for
// options 2 and 3, reading the record once for each of them. The first failed read returns at
// once, and the options after it print nothing.
u32 showLatencyProfiling(AppContext* ctx, u32 phase) {
    for (u32 i = 0; i < 5; ++i) {
        const u32 option = latencyOptions[i];
        if (option == 1 && phase == 1) {
            u8 record[kAuthRecordSize];
            palMemSet(record, 0, sizeof(record));
            u8 capture[kCaptureRecordSize];
            palMemSet(capture, 0, sizeof(capture));
            BlobData blob = {kCaptureRecordSize, capture};
            u32 status = zelGetParamBlob(ctx->hDevice, ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE, &blob);
            if (status != KRO_RESULT_OK) {
                CON_PRINT("\nzelGetParamBlob for ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE failed(%d)\n", status);
                return status;
            }
            // The other 92 bytes stay zero; table 1 reads only words 1 to 4, which lie within the
            // 32 bytes copied.
            palMemCpy(record, capture, sizeof(capture));
            printLatencyTable(record, 1);
        } else if ((option == 2 || option == 3) && (phase == 2 || phase == 3)) {
            u8 record[kAuthRecordSize];
            palMemSet(record, 0, sizeof(record));
            BlobData blob = {kAuthRecordSize, record};
            u32 status = zelGetParamBlob(ctx->hDevice, ZEL_PARAM_ID_GEN_LATENCY_PRF_AUTH, &blob);
            if (status != KRO_RESULT_OK) {
                CON_PRINT("\nzelGetParamBlob for ZEL_PARAM_ID_GEN_LATENCY_PRF_AUTH failed(%d)\n", status);
                return status;
            }
            // The option's value selects the table: 2 gives the short one and 3 the detailed one.
            printLatencyTable(record, option);
        }
    }
    return KRO_RESULT_OK;
}

