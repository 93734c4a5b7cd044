// Drives the simulator through the generated QuorDll class, as a .NET
// application would: every declared function resolves in the library,
// then a session (attach, connect, status, a spectrum read synchronous and
// asynchronous, the clock text, an error code and its name). The exit
// code is the number of failed checks.
using System;
using System.Reflection;
using System.Runtime.InteropServices;
using Quor;

static class QuorDllTest
{
    static int failures;

    static void Expect(string what, long actual, long expected)
    {
        if (actual == expected) return;
        Console.WriteLine("{0} is {1}, expected {2}", what, actual, expected);
        ++failures;
    }

    static int Main()
    {
        int declared = 0;
        foreach (MethodInfo method in typeof(QuorDll).GetMethods(BindingFlags.Public | BindingFlags.Static))
        {
            var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
            if (import == null) continue;
            Expect(method.Name + " calling convention is StdCall",
                   import.CallingConvention == CallingConvention.StdCall ? 1 : 0, 1);
            try { Marshal.Prelink(method); }
            catch (Exception e) { Console.WriteLine("{0}: {1}", method.Name, e.Message); ++failures; }
            ++declared;
        }
        Console.WriteLine("{0} functions declared and found in {1}", declared, QuorDll.Library);
        Expect("Marshal.SizeOf(StatusRecord)", Marshal.SizeOf(typeof(StatusRecord)), 20);

        int error = QuorDll.QuorPowerUp(QuorDll.QUOR_PORT_COUNT);
        Expect("QuorPowerUp(QUOR_PORT_COUNT)", error, QuorDll.ERR_PORT_RANGE);
        Console.WriteLine("error {0} {1}: {2}", error, QuorDll.ErrorName(error), QuorDll.ErrorMessage(error));
        Expect("ErrorName(ERR_PORT_RANGE) is ERR_PORT_RANGE", QuorDll.ErrorName(error) == "ERR_PORT_RANGE" ? 1 : 0, 1);

        Expect("QuorSimAttach", QuorDll.QuorSimAttach(0, "mode=paced,type=2,seed=7"), 0);
        Expect("QuorSimAttach with options it does not know", QuorDll.QuorSimAttach(1, "no-such-option=1"),
               QuorDll.ERR_SIM_OPTIONS);
        Expect("QuorConnect", QuorDll.QuorConnect(0, 115200, 0), 0);
        Expect("QuorGetDeviceType", QuorDll.QuorGetDeviceType(), 2);
        StatusRecord status;
        Expect("QuorGetStatus", QuorDll.QuorGetStatus(out status), 0);
        byte[] record = new byte[20];
        IntPtr copy = Marshal.AllocHGlobal(20);
        Marshal.StructureToPtr(status, copy, false);
        Marshal.Copy(copy, record, 0, 20);
        Marshal.FreeHGlobal(copy);
        int sum = 0;
        for (int i = 1; i < 20; ++i) sum += record[i];
        Expect("the status checksum", status.checksum, sum % 256);
        Expect("QuorGetSerialNumber is the record's", QuorDll.QuorGetSerialNumber(), status.serialNumber);
        byte flags;
        Expect("QuorGetFlags", QuorDll.QuorGetFlags(out flags), 0);
        Expect("the flags are the record's control byte", flags, status.control);

        Expect("QuorSetGain(1024)", QuorDll.QuorSetGain(1024), 0);
        Expect("QuorGetGain", QuorDll.QuorGetGain(), 1024);
        uint[] counts = new uint[1024];
        Expect("QuorGetData", QuorDll.QuorGetData(counts, 0, counts.Length), 0);
        Expect("QuorGetData past the channels", QuorDll.QuorGetData(counts, 1024, 1), QuorDll.ERR_CHANNEL_RANGE);

        // The asynchronous form: slot and buffer in memory that the library may
        // write until the request has finished.
        IntPtr slot = Marshal.AllocHGlobal(4), buffer = Marshal.AllocHGlobal(16 * 4);
        Marshal.WriteInt32(slot, 1);
        int request = QuorDll.QuorAsyncGetData(slot, buffer, 0, 16);
        Expect("QuorAsyncGetData accepted", request >= 0 ? 1 : 0, 1);
        Expect("QuorWait", QuorDll.QuorWait(request), 0);
        Expect("the result slot", Marshal.ReadInt32(slot), 0);
        int[] first = new int[16];
        Marshal.Copy(buffer, first, 0, 16);
        Marshal.FreeHGlobal(slot);
        Marshal.FreeHGlobal(buffer);

        byte[] clock = new byte[20];
        Expect("QuorGetDateAndTime", QuorDll.QuorGetDateAndTime(clock), 0);
        string text = System.Text.Encoding.ASCII.GetString(clock, 0, 19);
        Console.WriteLine("clock {0}", text);
        Expect("the clock text is MM/DD/CCYY HH:MM:SS",
               System.Text.RegularExpressions.Regex.IsMatch(text, @"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d$") ? 1 : 0, 1);
        Expect("QuorSetTime(\"25:00:00\")", QuorDll.QuorSetTime("25:00:00"), QuorDll.ERR_TIME_TEXT);
        Expect("QuorSetThreshold(-1)", QuorDll.QuorSetThreshold(-1), QuorDll.ERR_THRESHOLD_RANGE);

        Expect("QuorDisconnect", QuorDll.QuorDisconnect(), 0);
        Expect("QuorGetGain after the disconnect", QuorDll.QuorGetGain(), QuorDll.ERR_NOT_CONNECTED);
        Expect("QuorTerminateCom", QuorDll.QuorTerminateCom(), 0);
        Console.WriteLine(failures == 0 ? "C# session: all checks passed" : "C# session: checks failed");
        return failures;
    }
}
