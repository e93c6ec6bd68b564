console.log("connect")
