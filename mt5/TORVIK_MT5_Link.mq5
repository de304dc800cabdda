//+------------------------------------------------------------------+
//| TORVIK MT5 Link                                                  |
//| Pairs this terminal with a TORVIK Quarn account through a        |
//| one-time code, reports the trading account by heartbeat, and     |
//| sends the bar history an import ticket asks for, in chunks.      |
//|                                                                  |
//| Allow the service address under Tools > Options > Expert         |
//| Advisors > "Allow WebRequest for listed URL". Nothing but a hash |
//| of the account login, the broker and server names, the demo flag |
//| and the terminal build leaves the terminal, besides the bars.    |
//+------------------------------------------------------------------+
#property copyright "TORVIK Quarn"
#property version   "1.00"
#property description "Pairs the terminal with TORVIK Quarn and sends bar history on request."

input string InpServiceUrl = "http://127.0.0.1:8765";
input string InpPairCode = "";
input string InpImportTicket = "";
input int InpHeartbeatSeconds = 60;

#define LINK_TOKEN_FILE "TORVIK_MT5_Link.token"
#define LINK_CHUNK_BARS 1000
#define LINK_SEND_ATTEMPTS 3
#define LINK_TIMEOUT_MS 15000

string g_token = "";
datetime g_last_heartbeat = 0;
bool g_import_tried = false;

//--- text helpers ---------------------------------------------------

string Trimmed(string text)
  {
   string out = text;
   StringTrimLeft(out);
   StringTrimRight(out);
   return out;
  }

// A JSON string's content: quotes, backslashes and control characters escaped, and every
// character past ASCII as \uXXXX, so the request body is plain ASCII.
string JsonEscape(string text)
  {
   string out = "";
   int length = StringLen(text);
   for(int i = 0; i < length; i++)
     {
      int c = (int)StringGetCharacter(text, i);
      if(c == '"')
         out += "\\\"";
      else if(c == '\\')
         out += "\\\\";
      else if(c < 32 || c > 126)
         out += StringFormat("\\u%04X", c);
      else
         out += StringSubstr(text, i, 1);
     }
   return out;
  }

// The text member `key` of a compact JSON reply ("key":"value"); empty when absent.
string JsonText(string reply, string key)
  {
   string marker = "\"" + key + "\":\"";
   int at = StringFind(reply, marker, 0);
   if(at < 0)
      return "";
   int from = at + StringLen(marker);
   int to = StringFind(reply, "\"", from);
   if(to < 0)
      return "";
   return StringSubstr(reply, from, to - from);
  }

// "YYYY-MM-DDTHH:MM:SS" of a terminal time (the broker's server time).
string IsoTime(datetime t)
  {
   MqlDateTime parts;
   TimeToStruct(t, parts);
   return StringFormat("%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.mon, parts.day, parts.hour, parts.min, parts.sec);
  }

// The wall-clock part of a range text of the service ("2024-01-01T00:00:00", any offset after it
// ignored: the range is in the broker's server time like the bars).
datetime RangeTime(string text)
  {
   string wall = StringSubstr(text, 0, 19);
   StringReplace(wall, "T", " ");
   StringReplace(wall, "-", ".");
   return StringToTime(wall);
  }

ENUM_TIMEFRAMES TimeframeOf(string name)
  {
   if(name == "M5")
      return PERIOD_M5;
   if(name == "M15")
      return PERIOD_M15;
   if(name == "M30")
      return PERIOD_M30;
   if(name == "H1")
      return PERIOD_H1;
   return PERIOD_M1;
  }

//--- the link token in the terminal's file sandbox ------------------

string LoadToken()
  {
   if(!FileIsExist(LINK_TOKEN_FILE))
      return "";
   int handle = FileOpen(LINK_TOKEN_FILE, FILE_READ | FILE_TXT | FILE_ANSI);
   if(handle == INVALID_HANDLE)
      return "";
   string token = Trimmed(FileReadString(handle));
   FileClose(handle);
   return token;
  }

bool SaveToken(string token)
  {
   int handle = FileOpen(LINK_TOKEN_FILE, FILE_WRITE | FILE_TXT | FILE_ANSI);
   if(handle == INVALID_HANDLE)
     {
      Print("TORVIK MT5 Link: cannot keep the link token (error ", GetLastError(), ")");
      return false;
     }
   FileWriteString(handle, token);
   FileClose(handle);
   return true;
  }

void ForgetToken()
  {
   g_token = "";
   FileDelete(LINK_TOKEN_FILE);
  }

//--- requests -------------------------------------------------------

// One request to the service: the HTTP status, or -1 when the terminal could not send it.
int Send(string method, string path, string body, bool with_token, string &reply)
  {
   char data[];
   char result[];
   string result_headers = "";
   string headers = "Content-Type: application/json\r\n";
   if(with_token)
      headers += "Authorization: Bearer " + g_token + "\r\n";
   int length = StringLen(body);
   ArrayResize(data, length);
   if(length > 0)
      StringToCharArray(body, data, 0, length, CP_UTF8);
   ResetLastError();
   int status = WebRequest(method, InpServiceUrl + path, headers, LINK_TIMEOUT_MS, data, result, result_headers);
   reply = "";
   if(ArraySize(result) > 0)
      reply = CharArrayToString(result, 0, WHOLE_ARRAY, CP_UTF8);
   if(status == -1)
      Print("TORVIK MT5 Link: the request failed (error ", GetLastError(), "); allow ", InpServiceUrl,
            " for WebRequest in the terminal options");
   return status;
  }

// The account members of a pair call and of a heartbeat.
string AccountMembers()
  {
   bool demo = AccountInfoInteger(ACCOUNT_TRADE_MODE) == ACCOUNT_TRADE_MODE_DEMO;
   string members = "\"account_login\":\"" + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)) + "\"";
   members += ",\"broker\":\"" + JsonEscape(StringSubstr(AccountInfoString(ACCOUNT_COMPANY), 0, 120)) + "\"";
   members += ",\"server_name\":\"" + JsonEscape(StringSubstr(AccountInfoString(ACCOUNT_SERVER), 0, 120)) + "\"";
   members += ",\"is_demo\":";
   members += demo ? "true" : "false";
   members += ",\"terminal_version\":\"" + IntegerToString(TerminalInfoInteger(TERMINAL_BUILD)) + "\"";
   return members;
  }

bool Pair(string code)
  {
   string reply = "";
   string body = "{\"pair_code\":\"" + JsonEscape(Trimmed(code)) + "\"," + AccountMembers() + "}";
   int status = Send("POST", "/api/mt5/pair", body, false, reply);
   if(status != 200)
     {
      Print("TORVIK MT5 Link: pairing refused (HTTP ", status, "): ", reply);
      return false;
     }
   g_token = JsonText(reply, "link_token");
   if(g_token == "")
      return false;
   SaveToken(g_token);
   Print("TORVIK MT5 Link: paired; account hash ", JsonText(reply, "account_id_hash"));
   return true;
  }

bool Heartbeat()
  {
   string reply = "";
   int status = Send("POST", "/api/mt5/heartbeat", "{" + AccountMembers() + "}", true, reply);
   g_last_heartbeat = TimeGMT();
   if(status == 401)
     {
      Print("TORVIK MT5 Link: the link was revoked; pair again with a new code");
      ForgetToken();
      return false;
     }
   return status == 200;
  }

// One bar as the service reads it.
string BarJson(MqlRates &bar, int digits)
  {
   string out = "{\"datetime\":\"" + IsoTime(bar.time) + "\"";
   out += ",\"open\":" + DoubleToString(bar.open, digits);
   out += ",\"high\":" + DoubleToString(bar.high, digits);
   out += ",\"low\":" + DoubleToString(bar.low, digits);
   out += ",\"close\":" + DoubleToString(bar.close, digits);
   out += ",\"tick_volume\":" + IntegerToString(bar.tick_volume);
   out += ",\"real_volume\":" + IntegerToString(bar.real_volume);
   out += ",\"spread\":" + IntegerToString(bar.spread);
   out += "}";
   return out;
  }

// A chunk sent until the service accepts it; a refusal of its content is not resent.
bool SendChunk(string body)
  {
   for(int attempt = 1; attempt <= LINK_SEND_ATTEMPTS; attempt++)
     {
      string reply = "";
      int status = Send("POST", "/api/mt5/import/chunk", body, true, reply);
      if(status == 200)
         return true;
      if(status >= 400 && status < 500)
        {
         Print("TORVIK MT5 Link: chunk refused (HTTP ", status, "): ", reply);
         return false;
        }
      Sleep(1000 * attempt);
     }
   return false;
  }

// The history the ticket asks for, in numbered chunks, the last marked complete.
bool RunImport(string ticket)
  {
   string reply = "";
   int status = Send("GET", "/api/mt5/import/config?ticket=" + ticket, "", true, reply);
   if(status != 200)
     {
      Print("TORVIK MT5 Link: import ticket refused (HTTP ", status, "): ", reply);
      return false;
     }
   string symbol = JsonText(reply, "symbol");
   ENUM_TIMEFRAMES timeframe = TimeframeOf(JsonText(reply, "timeframe"));
   datetime start = RangeTime(JsonText(reply, "start_time"));
   datetime end = RangeTime(JsonText(reply, "end_time"));
   if(!SymbolSelect(symbol, true))
     {
      Print("TORVIK MT5 Link: symbol ", symbol, " is not available in this terminal");
      return false;
     }
   MqlRates rates[];
   int count = CopyRates(symbol, timeframe, start, end, rates);
   if(count <= 0)
     {
      Print("TORVIK MT5 Link: no bars of ", symbol, " in the requested range (error ", GetLastError(), ")");
      return false;
     }
   int digits = (int)SymbolInfoInteger(symbol, SYMBOL_DIGITS);
   int chunks = (count + LINK_CHUNK_BARS - 1) / LINK_CHUNK_BARS;
   for(int k = 0; k < chunks; k++)
     {
      int first = k * LINK_CHUNK_BARS;
      int last = MathMin(first + LINK_CHUNK_BARS, count);
      string body = "{\"ticket\":\"" + JsonEscape(ticket) + "\",\"chunk_index\":" + IntegerToString(k);
      body += ",\"complete\":";
      body += k == chunks - 1 ? "true" : "false";
      body += ",\"bars\":[";
      for(int i = first; i < last; i++)
        {
         if(i > first)
            body += ",";
         body += BarJson(rates[i], digits);
        }
      body += "]}";
      if(!SendChunk(body))
        {
         Print("TORVIK MT5 Link: the transfer stopped at chunk ", k, "; restart the expert advisor to resume");
         return false;
        }
     }
   Print("TORVIK MT5 Link: sent ", count, " bars of ", symbol);
   return true;
  }

//--- events ---------------------------------------------------------

int OnInit()
  {
   g_last_heartbeat = 0;
   g_import_tried = false;
   g_token = LoadToken();
   if(g_token != "" && !Heartbeat() && g_token != "")
      Print("TORVIK MT5 Link: the service did not answer; retrying from the timer");
   if(g_token == "" && Trimmed(InpPairCode) != "")
      Pair(InpPairCode);
   if(g_token == "")
      Print("TORVIK MT5 Link: not paired; ask the workbench for a pairing code and enter it in the inputs");
   EventSetTimer(1);
   return INIT_SUCCEEDED;
  }

void OnTimer()
  {
   if(g_token == "")
      return;
   if(TimeGMT() - g_last_heartbeat >= InpHeartbeatSeconds)
      Heartbeat();
   if(g_token != "" && !g_import_tried && Trimmed(InpImportTicket) != "")
     {
      g_import_tried = true;
      RunImport(Trimmed(InpImportTicket));
     }
  }

void OnDeinit(const int reason)
  {
   EventKillTimer();
  }

void OnTick()
  {
  }
