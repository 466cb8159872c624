using System;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tavro
{
    // Which file each edition's declarations load. By default the runtime's
    // own search finds tavro_dll.dll and tavro.dll (from the package's
    // runtimes/win-*/native folders, or beside the program). The variables
    // TAVRO_DLL_LIBRARY and TAVRO_LIBRARY name another file instead, read
    // once, before the first call.
    internal static class NativeLoader
    {
        internal const string DllVariable = "TAVRO_DLL_LIBRARY";
        internal const string LegacyVariable = "TAVRO_LIBRARY";

        private static int initialized;

        internal static void EnsureInitialized()
        {
            if (Interlocked.Exchange(ref initialized, 1) != 0) return;
#if NET
            NativeLibrary.SetDllImportResolver(typeof(NativeLoader).Assembly, Resolve);
#else
            // netstandard2.0 has no NativeLibrary, but the runtime may (.NET
            // Core 3.0 and later): its resolver then, as above.
            if (SetResolverByReflection()) return;
            // .NET Framework: a file loaded first by its full path is the one
            // the declarations' name finds (its name must then be
            // tavro_dll.dll or tavro.dll).
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows))
            {
                Preload(Environment.GetEnvironmentVariable(DllVariable));
                Preload(Environment.GetEnvironmentVariable(LegacyVariable));
            }
#endif
        }

        private static readonly bool OnWindows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);

        // The file named by the edition's variable, or null for the runtime's
        // own search. Off Windows that search could find no DLL of Windows:
        // without the variable, the edition is not supported there.
        private static string? FileFor(string libraryName)
        {
            string? variable = VariableOf(libraryName);
            string? file = variable is null ? null : Environment.GetEnvironmentVariable(variable);
            if (string.IsNullOrEmpty(file)) file = null;
            if (file is null && variable != null && !OnWindows)
                throw new PlatformNotSupportedException(
                    $"{libraryName}.dll is a Windows DLL and Tavro.Net runs on Windows; elsewhere the variable {variable} must name a build of the library for this system");
            return file;
        }

        // The variable that names another file for this library's
        // declarations; null for a library of the system.
        private static string? VariableOf(string libraryName) => libraryName switch
        {
            TavroDllNative.Library => DllVariable,
            TavroNative.Library => LegacyVariable,
            _ => null,
        };

#if NET
        private static IntPtr Resolve(string libraryName, Assembly assembly, DllImportSearchPath? searchPath)
        {
            string? file = FileFor(libraryName);
            return file is null ? IntPtr.Zero : NativeLibrary.Load(file);
        }
#else
        private static bool SetResolverByReflection()
        {
            Type? nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type? resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (nativeLibrary == null || resolverType == null) return false;
            MethodInfo? set = nativeLibrary.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolverType });
            loadByPath = nativeLibrary.GetMethod("Load", new[] { typeof(string) });
            MethodInfo? resolve = typeof(NativeLoader).GetMethod(nameof(ResolveByReflection), BindingFlags.NonPublic | BindingFlags.Static);
            if (set == null || loadByPath == null || resolve == null) return false;
            set.Invoke(null, new object[] { typeof(NativeLoader).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            return true;
        }

        private static MethodInfo? loadByPath;

        private static IntPtr ResolveByReflection(string libraryName, Assembly assembly, DllImportSearchPath? searchPath)
        {
            string? file = FileFor(libraryName);
            if (file is null) return IntPtr.Zero;
            try
            {
                return (IntPtr)loadByPath!.Invoke(null, new object[] { file })!;
            }
            catch (TargetInvocationException e) when (e.InnerException != null)
            {
                throw e.InnerException;
            }
        }

        private static void Preload(string? file)
        {
            if (string.IsNullOrEmpty(file)) return;
            if (LoadLibraryW(file!) == IntPtr.Zero)
                throw new DllNotFoundException($"cannot load {file} (error {Marshal.GetLastWin32Error()})");
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
        private static extern IntPtr LoadLibraryW(string fileName);
#endif
    }
}
