using System;
using System.IO;
using System.Reflection;
using System.Runtime.Serialization;
using Xunit;

namespace Tavro.Tests
{
    // The package's exceptions: one base, the constructors every .NET
    // exception has, and (netstandard2.0) serialization that keeps the
    // reason.
    public class ExceptionTests
    {
        public static TheoryData<Type, TavroErrorKind> Types => new()
        {
            { typeof(TavroException), TavroErrorKind.Other },
            { typeof(ModuleNotConnectedException), TavroErrorKind.Gone },
            { typeof(ModuleInUseException), TavroErrorKind.InUse },
            { typeof(TavroTimeoutException), TavroErrorKind.TimedOut },
            { typeof(TavroIOException), TavroErrorKind.Other },
        };

        [Theory]
        [MemberData(nameof(Types))]
        public void EveryExceptionHasTheStandardShape(Type type, TavroErrorKind kind)
        {
            Assert.True(typeof(TavroException).IsAssignableFrom(type));
            Assert.True(typeof(IOException).IsAssignableFrom(type));
            Assert.NotNull(type.GetCustomAttribute<SerializableAttribute>());

            var plain = (TavroException)Activator.CreateInstance(type)!;
            Assert.False(string.IsNullOrEmpty(plain.Message));
            var withMessage = (TavroException)Activator.CreateInstance(type, "what failed")!;
            Assert.Equal(("what failed", kind), (withMessage.Message, withMessage.Kind));
            var inner = new InvalidOperationException("behind it");
            var wrapping = (TavroException)Activator.CreateInstance(type, "what failed", inner)!;
            Assert.Same(inner, wrapping.InnerException);
        }

#if TAVRO_NETSTANDARD
#pragma warning disable SYSLIB0050, SYSLIB0051
        // Through the serialization constructor and GetObjectData, as a
        // formatter takes them (the formatters themselves are gone from the
        // runtime the tests run on).
        [Theory]
        [MemberData(nameof(Types))]
        public void SerializationKeepsTheReason(Type type, TavroErrorKind kind)
        {
            TavroException original = type == typeof(TavroException) || type == typeof(TavroIOException)
                ? (TavroException)Activator.CreateInstance(type, "read module 1A2B3C4D: cancelled (995)", 995, TavroErrorKind.Cancelled)!
                : (TavroException)Activator.CreateInstance(type, "read module 1A2B3C4D: failed (31)", 31)!;
            var info = new SerializationInfo(type, new FormatterConverter());
            var context = new StreamingContext(StreamingContextStates.All);
            original.GetObjectData(info, context);
            ConstructorInfo restore = type.GetConstructor(BindingFlags.Instance | BindingFlags.NonPublic, null,
                new[] { typeof(SerializationInfo), typeof(StreamingContext) }, null)!;
            var copy = (TavroException)restore.Invoke(new object[] { info, context });
            Assert.Equal((original.Message, original.NativeErrorCode, original.Kind, original.HResult),
                         (copy.Message, copy.NativeErrorCode, copy.Kind, copy.HResult));
            Assert.True(kind == copy.Kind || copy.Kind == TavroErrorKind.Cancelled);
        }
#pragma warning restore SYSLIB0050, SYSLIB0051
#endif
    }
}
