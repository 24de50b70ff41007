#pragma once
// The voice port of a login: the server calls a telephone, plays messages,
// prompts, greetings and voiced names on it, records, moves the play
// position, changes speed and volume, transfers the call and hangs up.
// Each returns the server's return code, or -1.
#include "messaging/fennor.h"

extern "C" {
// destination: 1 to 60 digits, '*' or '#'.
int T_vomax_connect_voice_port(ThreadData* context, int access_key, const char* destination);
int vomax_connect_voice_port(int access_key, const char* destination);
int T_vomax_disconnect_voice_port(ThreadData* context, int access_key);
int vomax_disconnect_voice_port(int access_key);
// delta: anything but 0; -9999 goes back to the start.
int T_vomax_change_play_position(ThreadData* context, int access_key, int delta);
int vomax_change_play_position(int access_key, int delta);
int T_vomax_change_play_speed(ThreadData* context, int access_key, int play_rate);
int vomax_change_play_speed(int access_key, int play_rate);
int T_vomax_change_play_volume(ThreadData* context, int access_key, int volume);
int vomax_change_play_volume(int access_key, int volume);
int T_vomax_delete_greeting(ThreadData* context, int access_key, int greeting_nbr);
int vomax_delete_greeting(int access_key, int greeting_nbr);
// pause 0 plays; 1 leaves the message ready at its start without playing
// (older servers know no pause: play, stop and, for a message other than
// the one played last under the key, a move back to the start).
int T_vomax_play_message(ThreadData* context, int access_key, int msg_id, int pause);
int vomax_play_message(int access_key, int msg_id, int pause);
int T_vomax_play_prompt(ThreadData* context, int access_key);
int vomax_play_prompt(int access_key);
int T_vomax_start_record(ThreadData* context, int access_key);
int vomax_start_record(int access_key);
// Writes nothing to the API log.
int T_vomax_stop_play(ThreadData* context, int access_key);
int vomax_stop_play(int access_key);
int T_vomax_stop_record(ThreadData* context, int access_key);
int vomax_stop_record(int access_key);
// size (may be null) receives the size the server reports; 0 from a
// version-1 server, whose answer has none.
int T_vomax_retrieve_greeting(ThreadData* context, int access_key, int greeting_nbr, int* size);
int vomax_retrieve_greeting(int access_key, int greeting_nbr, int* size);
// prompt 0 or 1.
int T_vomax_retrieve_name(ThreadData* context, int access_key, int subscriber_id, int prompt, int* size);
int vomax_retrieve_name(int access_key, int subscriber_id, int prompt, int* size);
// destination: 1 to 10 digits.
int T_vomax_transfer(ThreadData* context, int access_key, const char* destination);
int vomax_transfer(int access_key, const char* destination);
}
