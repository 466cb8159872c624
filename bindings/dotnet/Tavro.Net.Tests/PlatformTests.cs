using System;
using System.Linq;
using System.Reflection;
using System.Runtime.Loader;
using Xunit;

namespace Tavro.Tests
{
    // The package as a program meets it where one DLL, or both, cannot be
    // loaded: a copy of the assembly in a load context of its own, whose
    // declarations bind anew (the process's own copy has bound them already).
    public class PlatformTests : SimTest
    {
        public PlatformTests() : base(TavroLibrary.Legacy, 1) { }

        private sealed class FreshPackage : IDisposable
        {
            private readonly AssemblyLoadContext context = new AssemblyLoadContext("fresh Tavro.Net", isCollectible: true);
            private readonly (string name, string? value)[] saved;
            public readonly Assembly Assembly;

            // variables: the package's variables as this copy sees them (null: unset).
            public FreshPackage(params (string name, string? value)[] variables)
            {
                saved = variables.Select(v => (v.name, Environment.GetEnvironmentVariable(v.name))).ToArray();
                foreach ((string name, string? value) in variables) Environment.SetEnvironmentVariable(name, value);
                Assembly = context.LoadFromAssemblyPath(typeof(TavroLibrary).Assembly.Location);
            }

            public object? Call(string type, string method, params object[] args)
            {
                try
                {
                    MethodInfo m = Assembly.GetType(type, true)!.GetMethods()
                        .Single(x => x.Name == method && x.GetParameters().Length == args.Length &&
                                     x.GetParameters().All(p => !p.ParameterType.IsByRefLike));
                    return m.Invoke(null, args);
                }
                catch (TargetInvocationException e) when (e.InnerException != null)
                {
                    throw e.InnerException;
                }
            }

            public object? CallOn(string edition, string method)
            {
                object library = Assembly.GetType("Tavro.TavroLibrary", true)!.GetProperty(edition)!.GetValue(null)!;
                try
                {
                    return library.GetType().GetMethod(method, Type.EmptyTypes)!.Invoke(library, null);
                }
                catch (TargetInvocationException e) when (e.InnerException != null)
                {
                    throw e.InnerException;
                }
            }

            public void Dispose()
            {
                foreach ((string name, string? value) in saved) Environment.SetEnvironmentVariable(name, value);
                context.Unload();
            }
        }

        // A program of the legacy edition alone, deployed without tavro_dll:
        // the helpers use tavro.dll.
        [Fact]
        public void TouchAndRgb565WorkWithTavroDllAlone()
        {
            using var package = new FreshPackage(("TAVRO_DLL_LIBRARY", "/nonexistent/libtavrosim_dll.so"));
            Assert.Equal(1, package.CallOn("Legacy", "GetDeviceCount"));
            Assert.Equal("touched at 261,400", package.Call("Tavro.Touch", "Decode", Report, 0, Report.Length)!.ToString());
            Assert.Equal((ushort)0xFC00, package.Call("Tavro.Rgb565", "FromRgb", (byte)255, (byte)128, (byte)0));
            Assert.Throws<DllNotFoundException>(() => package.CallOn("Current", "GetDeviceCount"));
        }

        // Neither edition asked for: tavro_dll first, tavro.dll when it is not there.
        [Fact]
        public void TheHelpersFallBackToTheOtherDll()
        {
            using var package = new FreshPackage(("TAVRO_DLL_LIBRARY", "/nonexistent/libtavrosim_dll.so"));
            Assert.Equal((ushort)0x07E0, package.Call("Tavro.Rgb565", "FromRgb", (byte)0, (byte)255, (byte)0));
        }

        // Off Windows the runtime's search finds no Windows DLL: without the
        // variables the package says so instead of a bare DllNotFoundException.
        [Fact]
        public void OffWindowsWithoutTheVariablesItIsNotSupported()
        {
            if (OperatingSystem.IsWindows()) return;
            using var package = new FreshPackage(("TAVRO_DLL_LIBRARY", null), ("TAVRO_LIBRARY", null));
            foreach (string edition in new[] { "Current", "Legacy" })
            {
                var e = Assert.Throws<PlatformNotSupportedException>(() => package.CallOn(edition, "GetDeviceCount"));
                Assert.Contains(edition == "Current" ? "TAVRO_DLL_LIBRARY" : "TAVRO_LIBRARY", e.Message);
            }
            Assert.Throws<PlatformNotSupportedException>(() => package.Call("Tavro.Rgb565", "FromRgb", (byte)0, (byte)0, (byte)0));
        }

#if !TAVRO_NETSTANDARD
        // What reaches a DLL is marked Windows-only, so that the compiler
        // tells a program built for every system (CA1416); data is not.
        [Theory]
        [InlineData(typeof(TavroLibrary), true)]
        [InlineData(typeof(ModuleConnection), true)]
        [InlineData(typeof(ModuleWatcher), true)]
        [InlineData(typeof(Touch), true)]
        [InlineData(typeof(Rgb565), true)]
        [InlineData(typeof(TouchState), false)]
        [InlineData(typeof(ModuleInfo), false)]
        [InlineData(typeof(ModulesChangedEventArgs), false)]
        [InlineData(typeof(ModuleNotConnectedException), false)]
        public void WindowsOnlyWhereADllIsCalled(Type type, bool windowsOnly)
        {
            Assert.Equal(windowsOnly, IsWindowsOnly(type));
            if (type == typeof(ModuleInfo)) Assert.True(IsWindowsOnly(type.GetMethod(nameof(ModuleInfo.Open))!));
        }

        private static bool IsWindowsOnly(MemberInfo member) =>
            member.GetCustomAttributes<System.Runtime.Versioning.SupportedOSPlatformAttribute>()
                  .Any(a => a.PlatformName == "windows");
#endif
    }
}
